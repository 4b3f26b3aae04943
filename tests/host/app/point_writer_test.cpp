// The point, warning and device-log writers against a real mosquitto: what
// arrives on the broker is compared byte for byte.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json/forms.h"
#include "host/app/app.h"
#include "host/entity/entity.h"
#include "logger/logger.h"
#include "message_collector.h"
#include "mosquitto.h"
#include "process.h"
#include "mq/mq.h"

using namespace std::chrono_literals;

namespace {

// Everything published on the broker, in arrival order.
using Inbox = testsupport::MessageCollector;

// Device-to-table caches as a start request would have filled them.
class TablesOf final : public driver::DeviceTables {
 public:
  explicit TablesOf(std::map<std::string, std::vector<std::string>> m) : m_(std::move(m)) {}
  std::optional<std::string> tableOf(const std::string& d) const override {
    auto it = m_.find(d);
    if (it == m_.end()) return std::nullopt;
    // Needs a non-empty list for a device that is present; the fixture gives both of its devices
    // at least one table. With several tables the last one is returned, so a caller has to ask
    // tableCount to learn that the answer is ambiguous.
    return it->second.back();
  }
  size_t tableCount(const std::string& d) const override {
    auto it = m_.find(d);
    // Counts distinct names: the set folds repeats, so {"T1", "T1"} counts as 1 and D2's {"T1",
    // "T2"} as 2. An unlisted device gives 0.
    return it == m_.end() ? 0 : std::set<std::string>(it->second.begin(), it->second.end()).size();
  }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

mq::Config mqttConfig(int port) {
  mq::Config c;
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = port;
  return c;
}

// Fixture with its own broker for each test, one connection that collects and a second one the
// application publishes through. Tests write through app_ and read the result back from inbox_, so
// what they compare has passed through the broker.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Project = "P";
    cfg_.MQ = mqttConfig(broker_.port());
    cfg_.MQ.Timeout = 5s;
    auto sub = mq::NewMQ(cfg_.MQ);
    ASSERT_TRUE(sub) << sub.error().text();
    subscriber_ = *sub;
    // The subscription to "#", which matches topics of any depth, has to stand before the first
    // write: the broker does not hand a message that is not retained to a later subscriber.
    ASSERT_TRUE(subscriber_.mq->Consume(common::Context(), {"#"}, -1, inbox_.handler()));
    auto pub = mq::NewMQ(cfg_.MQ);
    ASSERT_TRUE(pub) << pub.error().text();
    app_ = std::make_unique<driver::Application>(*pub, cfg_);
    app_->setDeviceTables(std::make_shared<TablesOf>(
        std::map<std::string, std::vector<std::string>>{{"D1", {"T1"}}, {"D2", {"T1", "T2"}}}));
  }
  void TearDown() override {
    // The application goes first, then the collecting connection. broker_ is the first member
    // declared and so is destroyed last, after both.
    app_.reset();
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, and cleanUp may then still be
    // empty.
    if (subscriber_.cleanUp) subscriber_.cleanUp();
  }

  static entity::Field field(const std::string& id, entity::Any v) {
    entity::Field f;
    f.Tag.ID = id;
    f.Value = std::move(v);
    return f;
  }
  // The defaults lead to topic data/P/T/D and a fixed time, so a test can compare the whole
  // payload. Tests about table lookup, other devices or the clock override them.
  static entity::Point point(std::vector<entity::Field> fields, const std::string& table = "T",
                             const std::string& id = "D", int64_t time = 1700000000000) {
    entity::Point p;
    p.Table = table;
    p.ID = id;
    p.CID = "c1";
    p.Fields = std::move(fields);
    p.UnixTime = time;
    return p;
  }
  common::Status write(const entity::Point& p) { return app_->WritePoints(common::Context(), p); }

  testsupport::Mosquitto broker_;
  driver::Config cfg_;
  mq::Connector subscriber_;
  std::unique_ptr<driver::Application> app_;
  Inbox inbox_;
};

TEST_F(WriterTest, ValueKindsArePublishedExactly) {
  entity::Any ref = entity::Ref(std::make_shared<entity::Any>(std::string("via ref")));
  ASSERT_TRUE(write(point({
      field("a", int32_t{-5}),
      field("b", uint64_t{1} << 63),
      field("c", 0.1f),
      field("d", std::numeric_limits<double>::quiet_NaN()),
      field("e", entity::Bytes{0x01, 0xAB}),
      field("f", std::string("0123")),
      field("g", true),
      field("h", std::string("<&>")),
      field("i", int64_t{std::numeric_limits<int64_t>::min()}),
      field("j", entity::Any()),  // absent: left out
      field("  ", int8_t{1}),     // blank id: left out
      field("k", 1e21),
      field("l", 1e-7),
      field("m", ref),
  })));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/P/T/D");
  // 2^63 is 9223372036854775808 but goes out with the shortest digits that identify the double,
  // padded with zeros: 9223372036854776000. The float keeps its own short form 0.1, bytes 01 AB
  // become hex__01ab and true becomes 1. NaN, the absent value and the blank id leave no key
  // behind, and the write still succeeds.
  EXPECT_EQ(m->payload,
            "{\"id\":\"D\",\"cid\":\"c1\",\"source\":\"device\",\"fields\":{\"a\":-5,\"b\":9223372036854776000,"
            "\"c\":0.1,\"e\":\"hex__01ab\",\"f\":\"0123\",\"g\":1,\"h\":\"\\u003c\\u0026\\u003e\","
            "\"i\":-9223372036854776000,\"k\":1e+21,\"l\":1e-7,\"m\":\"via ref\"},\"time\":1700000000000,"
            "\"fieldTypes\":null}");
}

// Values of the kinds a driver may hand over besides readings: one level of
// reference is followed and the value set by the platform's conversion for
// a value without a type (numbers and booleans as floats, without the
// rules); lists, maps, a reference to nothing or to bytes cannot be
// converted: logged and left out.
TEST_F(WriterTest, OtherKindsAreConvertedWithoutTheRules) {
  testsupport::TempDir dir;
  logger::Config lc;
  lc.Level = 4;
  lc.Output = "file";
  lc.OutputFile = dir.file("process.log");
  logger::InitLogger(lc);
  // Wraps a value in one level of reference; applied twice, as for the field "twice", it makes a
  // reference to a reference, which is not followed to the end.
  auto ref = [](entity::Any v) { return entity::Any(entity::Ref(std::make_shared<entity::Any>(std::move(v)))); };
  entity::Field scaled = field("s", ref(int32_t{2000}));
  // Scaled, 2000 within 0..4000 would become 50 within 0..100, as ScalingAndRangeOutputs shows.
  // Behind a reference the rule does not apply, so 2000 is expected.
  scaled.Tag.TagValue = entity::TagValue{0, 100, 0, 4000};
  scaled.Tag.Fixed = 0;
  ASSERT_TRUE(write(point({
      scaled,
      field("b", ref(true)),
      field("f", ref(0.1f)),
      field("t", ref(std::string("<text>"))),
      field("u", ref(uint64_t{1} << 63)),
      field("list", entity::List{entity::Any(1), entity::Any(2)}),
      field("map", entity::Dict{{"k", entity::Any(1)}}),
      field("none", entity::Any(entity::Ref())),
      field("bytes", ref(entity::Bytes{1, 2})),
      field("twice", ref(ref(int8_t{3}))),
  })));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  // Here the float 0.1f is widened to a double before it is printed, hence 0.10000000149011612
  // where a direct float field gives 0.1.
  EXPECT_EQ(m->payload,
            "{\"id\":\"D\",\"cid\":\"c1\",\"source\":\"device\",\"fields\":{\"b\":1,"
            "\"f\":0.10000000149011612,\"s\":2000,\"t\":\"\\u003ctext\\u003e\",\"u\":9223372036854776000},"
            "\"time\":1700000000000,\"fieldTypes\":null}");
  // The logger is shared by the whole process: it goes back to its default configuration before
  // the file is read and before dir goes out of scope, so later tests do not write there.
  logger::InitLogger(logger::Config{});
  int failed = 0;
  std::istringstream lines(testsupport::readFile(dir.file("process.log")));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("设备数据点转类型失败") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(line.find("数据类型非int, int8"), std::string::npos) << line;
  }
  // One line each for list, map, none, bytes and twice; the other five of the ten fields are in
  // the payload.
  EXPECT_EQ(failed, 5);
}

// Ids typed through an input method often carry ideographic or no-break
// spaces: an id made of any Unicode white space names no data point, while
// an id that only contains some keeps it unchanged.
TEST_F(WriterTest, IdsOfWhiteSpaceOnlyAreLeftOutWhateverTheSpace) {
  testsupport::TempDir dir;
  const std::string logPath = dir.file("process.log");
  logger::Config lc;
  lc.Level = 4;
  lc.Output = "file";
  lc.OutputFile = logPath;
  logger::InitLogger(lc);

  const std::vector<std::string> blanks = {
      "",       " \t\n\v\f\r", "\u3000", "\u00a0", "\u0085", "\u1680", "\u2000",
      "\u2005", "\u200a",      "\u2028", "\u2029", "\u202f", "\u205f", " \u3000\u00a0 ",
  };
  std::vector<entity::Field> fields;
  // Each blank id carries a valid 7, so the id alone can be the reason for leaving the field out,
  // and a 7 in the payload would show one that slipped through.
  for (const auto& id : blanks) fields.push_back(field(id, int32_t{7}));
  // The zero-width space is a format character, not a space; an id with a
  // visible character is kept untrimmed.
  for (const std::string id : {"\u200b", "\u3000x"}) fields.push_back(field(id, int32_t{1}));
  ASSERT_TRUE(write(point(fields)));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload,
            "{\"id\":\"D\",\"cid\":\"c1\",\"source\":\"device\",\"fields\":{\"\u200b\":1,\"\u3000x\":1},"
            "\"time\":1700000000000,\"fieldTypes\":null}");

  logger::Config back;
  logger::InitLogger(back);
  int skipped = 0;
  std::istringstream lines(testsupport::readFile(logPath));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("存数据点: 设备表=T,设备=D. 设备数据点标识为空") != std::string::npos) ++skipped;
  }
  // Leaving a field out is not silent: each blank id has to produce one line naming table T and
  // device D.
  EXPECT_EQ(skipped, static_cast<int>(blanks.size()));
}

TEST_F(WriterTest, NothingLeftIsAnErrorAndNothingIsPublished) {
  // Two different reasons for dropping a field, NaN and no value, together leave the point empty.
  // That turns the write into an error, whereas one remaining field would have made it succeed.
  auto r = write(point({field("d", std::numeric_limits<double>::quiet_NaN()), field("x", entity::Any())}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "数据点为空值");
  // Absence can only be shown by waiting, so the wait is kept to 300 ms.
  EXPECT_FALSE(inbox_.next(300ms));
}

TEST_F(WriterTest, ScalingAndRangeOutputs) {
  entity::Field scaled = field("s", int32_t{2000});
  // Maps linearly: 2000 is half of 0..4000 and so becomes 50, half of 0..100.
  scaled.Tag.TagValue = entity::TagValue{0, 100, 0, 4000};
  entity::Field rejected = field("inv", 150.0);
  entity::Range r;
  r.Method = "invalid";
  // With method "invalid" a value that meets the condition is rejected: 150 > 100. "fixed" then
  // publishes 0 under the field's own id, while "save" keeps 150 under inv__invalid and this
  // condition's text under inv__invalid__type.
  r.Conditions.push_back({"number", "greater", std::nullopt, std::nullopt, 100.0, false, "过高"});
  r.Active = "fixed";
  r.FixedValue = 0;
  r.InvalidAction = "save";
  rejected.Tag.Range = r;
  entity::Field rounded = field("r", 1.005);
  // The double nearest to 1.005 lies slightly below it, so rounding the binary value would give 1.
  // The expected 1.01 requires rounding by the decimal digits.
  rounded.Tag.Fixed = 2;
  ASSERT_TRUE(write(point({scaled, rejected, rounded})));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload,
            "{\"id\":\"D\",\"cid\":\"c1\",\"source\":\"device\",\"fields\":{\"inv\":0,\"inv__invalid\":150,"
            "\"inv__invalid__type\":\"过高\",\"r\":1.01,\"s\":50},\"time\":1700000000000,\"fieldTypes\":null}");
}

TEST_F(WriterTest, LatestUsesTheSavedValueOfAnEarlierWrite) {
  entity::Range r;
  r.Method = "valid";
  // With method "valid" the condition describes what is accepted, so 42 passes 0..100 and 500 does
  // not.
  r.Conditions.push_back({"number", "range", 0.0, 100.0, std::nullopt, false, ""});
  r.Active = "latest";
  auto withRange = [&](double v) {
    entity::Field f = field("t", v);
    f.Tag.Range = r;
    return f;
  };
  ASSERT_TRUE(write(point({withRange(42)})));
  // Depends on the write before it: 500 is refused and the 42 remembered by the same app_ is
  // published in its place.
  ASSERT_TRUE(write(point({withRange(500)})));
  auto first = inbox_.next();
  auto second = inbox_.next();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->payload.find("\"fields\":{\"t\":42}"), std::string::npos) << first->payload;
  EXPECT_NE(second->payload.find("\"fields\":{\"t\":42}"), std::string::npos) << second->payload;
  // Another device keeps its own previous value.
  ASSERT_TRUE(write(point({withRange(500)}, "T", "Other")));
  auto third = inbox_.next();
  ASSERT_TRUE(third);
  // Nothing has been saved for this device, so there is no value to fall back on and the refused
  // 500 itself goes out.
  EXPECT_NE(third->payload.find("\"fields\":{\"t\":500}"), std::string::npos) << third->payload;
}

TEST_F(WriterTest, TimeZeroMeansNow) {
  auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(write(point({field("a", 1)}, "T", "D", 0)));
  // The clock is read on both sides of the write, so the published time has to lie between the two
  // readings, ends included, however slow the write is.
  auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  std::smatch t;
  ASSERT_TRUE(std::regex_search(m->payload, t, std::regex("\"time\":([0-9]+),")));
  long long ms = std::stoll(t[1]);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

TEST_F(WriterTest, TableResolutionAndInputChecks) {
  // An empty table is looked up by device: D1 has exactly one table, so the topic gets T1.
  ASSERT_TRUE(write(point({field("a", 1)}, "", "D1")));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/P/T1/D1");

  struct Case {
    entity::Point p;
    const char* text;
  };
  // The table is settled before the device is checked: with both empty the error is about the
  // table, and the empty device is reported only once a table is given.
  const Case cases[] = {
      {point({field("a", 1)}, "", "D2"), "传入表id为空且在配置中找到多个表id"},
      {point({field("a", 1)}, "", "unknown"), "传入表id为空且未在配置中找到"},
      {point({field("a", 1)}, "", ""), "传入表id为空且未在配置中找到"},
      {point({field("a", 1)}, "T", ""), "设备id为空"},
      {point({}, "T", "D"), "采集数据有空值"},
  };
  for (const auto& c : cases) {
    auto r = write(c.p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // None of the refused points may have reached the broker.
  EXPECT_FALSE(inbox_.next(300ms));
}

TEST_F(WriterTest, WarningsAndRecoveries) {
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "D1";
  w.Level = "high";
  w.Ruleid = "r1";
  w.Desc = "a<b";
  // The warning names no table, so T1 in topic and payload comes from the lookup for D1.
  ASSERT_TRUE(app_->WriteWarning(common::Context(), w));
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "warningStorage/P/T1/D1");
  std::regex shape(
      "\\{\"id\":\"w1\",\"table\":\\{\"id\":\"T1\"\\},\"tableData\":\\{\"table\":\"\",\"id\":\"D1\",\"data\":null\\},"
      "\"level\":\"high\",\"ruleid\":\"r1\",\"fields\":(null|\\[\\]),\"type\":(null|\\[\\]),\"processed\":\"\","
      "\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\",\"alert\":false,"
      "\"status\":\"\",\"handle\":false,\"desc\":\"a\\\\u003cb\"\\}");
  EXPECT_TRUE(std::regex_match(m->payload, shape)) << m->payload;

  entity::Warn noDevice = w;
  noDevice.TableId = "T";
  noDevice.TableDataId = "";
  EXPECT_EQ(app_->WriteWarning(common::Context(), noDevice).error().text(), "设备id为空");

  entity::WarnRecovery rec;
  auto recover = [&](const std::string& t, const std::string& d) {
    return app_->WriteWarningRecovery(common::Context(), t, d, rec);
  };
  // The checks run in the order table, device, warning id. Each call supplies one more of them and
  // so reaches the next error; recover captures rec by reference and sees the ids set later.
  EXPECT_EQ(recover("", "").error().text(), "表id为空");
  EXPECT_EQ(recover("T", "").error().text(), "设备id为空");
  EXPECT_EQ(recover("T", "D").error().text(), "报警id为空");
  rec.ID = {"w1", "w2"};
  // 1700000000 is 2023-11-14 22:13:20 UTC; the offset of 8 hours makes it 06:13:20+08:00 on the
  // 15th.
  rec.Data.Time = entity::Timestamp::fromUnix(std::chrono::sys_seconds(std::chrono::seconds(1700000000)), 8 * 3600);
  ASSERT_TRUE(recover("T", "D"));
  auto r = inbox_.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic, "warningUpdate/P/T/D");
  EXPECT_TRUE(std::regex_match(
      r->payload,
      std::regex("\\{\"id\":\\[\"w1\",\"w2\"\\],\"data\":\\{\"recoveryTime\":\"2023-11-15T06:13:20\\+08:00\","
                 "\"recoveryFields\":(null|\\[\\])\\}\\}")))
      << r->payload;
}

// The success line goes out through LogInfoJson, written as a JSON string
// in a reused buffer: the same bytes as LogInfo of the text, whatever it
// escapes or grows by (the time stamps may differ by a second, so the part
// before it is compared).
TEST_F(WriterTest, ATextLineIsTheSameAsTheValueLine) {
  const std::string texts[] = {
      "",
      "读取并发送消息成功:files={ID:d1 Table: Fields:[0xc000123456 <nil>]}",
      std::string("quote \" backslash \\ tab \t newline \n nul ") + '\0' + " end",
      "<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&<>&",  // grows sixfold
      "bad utf-8 \xff\xfe and \xe2\x80\xa8 line separator",
  };
  // Searches from the end, so a text that itself contains a "time" key could not move the cut.
  auto head = [](const std::string& payload) { return payload.substr(0, payload.rfind(",\"time\":")); };
  for (const std::string& text : texts) {
    // The two calls must keep this order, because the first message taken from the inbox is
    // treated as the value line and the second as the text line.
    app_->LogInfo("T", "D", driver::Value(text));
    std::string json;
    jsonw::appendJsonString(json, text);
    app_->LogInfoJson("T", "D", json);
    auto value = inbox_.next();
    auto plain = inbox_.next();
    ASSERT_TRUE(value && plain) << text;
    EXPECT_EQ(plain->topic, "logs/P/info/T/D");
    EXPECT_EQ(head(plain->payload), head(value->payload)) << text;
    // The time stamp has a fixed width, so equal sizes also cover the tail that head() cuts off.
    EXPECT_EQ(plain->payload.size(), value->payload.size()) << text;
  }
}

TEST_F(WriterTest, DeviceLogLines) {
  app_->LogError("T", "D", "读取失败");
  auto m = inbox_.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "logs/P/error/T/D");
  EXPECT_TRUE(
      std::regex_match(m->payload, std::regex("\\{\"message\":\"读取失败\",\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                              "[0-9]{2}:[0-9]{2}:[0-9]{2}\"\\}")))
      << m->payload;

  // The keys are given as b, a and expected as a, b: an object's keys go out sorted.
  app_->LogInfo("T", "D", driver::Value{{"b", 1}, {"a", "x"}});
  auto info = inbox_.next();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->topic, "logs/P/info/T/D");
  EXPECT_EQ(info->payload.rfind("{\"message\":{\"a\":\"x\",\"b\":1},\"time\":\"", 0), 0u) << info->payload;

  // A message JSON cannot carry is dropped without a word.
  app_->LogWarn("T", "D", driver::Value(std::numeric_limits<double>::quiet_NaN()));
  // Serves as a marker: messages arrive in order, so finding this one next proves that the NaN
  // warning was not sent.
  app_->LogDebug("T", "D", "after");
  auto next = inbox_.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic, "logs/P/debug/T/D");

  // A general line goes to logs/ plus the given name, without project, table or device.
  app_->Log("custom", "plain");
  auto general = inbox_.next();
  ASSERT_TRUE(general);
  EXPECT_EQ(general->topic, "logs/custom");
  EXPECT_EQ(general->payload.rfind("{\"message\":\"plain\",\"time\":\"", 0), 0u) << general->payload;
}

}  // namespace
