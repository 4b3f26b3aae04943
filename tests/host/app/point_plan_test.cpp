// The points of generated configurations and polls, written both ways a
// point reaches the writer: from its device's compiled plan, as poll runs
// write them, and whole through WritePoints, from a plan made on the spot.
// The messages arriving on a real mosquitto, the failures and the process
// log's records must be the bytes recorded from the build that still had
// a second writer of its own for whole points (tests/host/app/recorded;
// RAVIK_RECORD=1 in the environment writes them instead); the success
// lines must be the Go-style text of the point. Each way has its own
// application, so each keeps its own point-value cache through the same
// sequence of polls.
#include <algorithm>
#include <bit>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <set>

#include <gtest/gtest.h>

#include "../tagvalue/rule_cases.h"
#include "common/gofmt.h"
#include "common/govalue.h"
#include "common/json/forms.h"
#include "host/app/app.h"
#include "host/pointplan/point_plan.h"
#include "host/pointplan/point_text.h"
#include "host/entity/entity.h"
#include "logger/logger.h"
#include "message_collector.h"
#include "mosquitto.h"
#include "process.h"
#include "mq/mq.h"

using namespace std::chrono_literals;

namespace point_plan_cases {

class TablesOf final : public driver::DeviceTables {
 public:
  explicit TablesOf(std::map<std::string, std::vector<std::string>> m) : m_(std::move(m)) {}
  std::optional<std::string> tableOf(const std::string& d) const override {
    auto it = m_.find(d);
    if (it == m_.end()) return std::nullopt;
    return it->second.back();
  }
  size_t tableCount(const std::string& d) const override {
    auto it = m_.find(d);
    return it == m_.end() ? 0 : std::set<std::string>(it->second.begin(), it->second.end()).size();
  }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

using Pick = std::function<int(int)>;

std::string recordingPath(const char* name) {
  return std::string(RAVIK_SOURCE_DIR) + "/tests/host/app/recorded/" + name;
}

// The recorded text `name`, or, with RAVIK_RECORD=1 in the environment,
// `text` written as the recording (and true).
bool record(const char* name, const std::string& text) {
  if (!std::getenv("RAVIK_RECORD")) return false;
  std::ofstream(recordingPath(name)) << text;
  return true;
}

std::string recorded(const char* name) { return testsupport::readFile(recordingPath(name)); }

// Line by line, the first few differences shown.
void expectSameLines(const std::string& got, const std::string& want) {
  std::istringstream g(got), w(want);
  int differing = 0;
  size_t n = 0;
  for (std::string a, b; std::getline(w, b); ++n) {
    if (!std::getline(g, a)) a = "(nothing)";
    if (a != b && ++differing <= 5) ADD_FAILURE() << "line " << n << "\nrecorded " << b << "\nnow      " << a;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(got.size(), want.size());
}

template <class T>
const T& oneOf(Pick& pick, std::initializer_list<T> items) {
  return *(items.begin() + pick(static_cast<int>(items.size())));
}

std::string someId(Pick& pick) {
  // Few names, so that ids repeat; some collide with another tag's
  // __invalid field, some are blank, some need escaping.
  return oneOf<std::string>(pick, {"t1", "t2", "t3", "a", "a__invalid", "a__invalid__type", "b", "Z", "", " ",
                                   "\u3000", "<x>&", "温度", "q\"uote", "t1", "t2"});
}

// A reading as the decoders give it, of every data type's kind; none for a
// tag that is missing from the point (its block failed or its list was
// empty).
std::optional<entity::Any> someValue(Pick& pick) {
  using L = std::numeric_limits<int64_t>;
  auto bits = [&] { return rulecases::bits64(pick); };
  switch (pick(20)) {
    case 0:
      return std::nullopt;
    case 1:
      return entity::Any();  // absent
    case 2:
      return entity::Any(static_cast<int8_t>(bits()));
    case 3:
      return entity::Any(static_cast<uint8_t>(bits()));  // a byte list's first element
    case 4:
      return entity::Any(static_cast<int16_t>(bits()));
    case 5:
      return entity::Any(static_cast<uint16_t>(bits()));
    case 6:
      return entity::Any(static_cast<int32_t>(bits()));
    case 7:
      return entity::Any(static_cast<uint32_t>(bits()));
    case 8:  // 64-bit, BCD and Boolean read as int64
      return entity::Any(oneOf<int64_t>(pick, {0, 1, 12345678, L::min(), L::max(), static_cast<int64_t>(bits())}));
    case 9:
      return entity::Any(pick(2) ? std::numeric_limits<uint64_t>::max() : bits());
    case 10: {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(bits()));
      return entity::Any(pick(3) ? f : oneOf<float>(pick, {0.1f, -0.0f, 12.5f, 1e-7f, 3e38f}));
    }
    case 11: {
      const double d = std::bit_cast<double>(bits());
      return entity::Any(pick(3) ? d : oneOf<double>(pick, {0.1, -0.0, 1e21, 1e-7, 123456.789, 1e6}));
    }
    case 12:
      return entity::Any(std::numeric_limits<double>::quiet_NaN());
    case 13:
      return entity::Any(oneOf<float>(pick, {std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity()}));
    case 14:  // HEX
      return entity::Any(oneOf<std::string>(pick, {"00ff10", "", "0a"}));
    case 15:  // String: any bytes
      return entity::Any(oneOf<std::string>(pick, {"abc", "", "<&>", "\xff\xfe", "a\"b\\c\n", "中文", "\u2028"}));
    case 16:
      return entity::Any(entity::Bytes{0x01, 0xab, 0x00});
    case 17:
      return entity::Any(pick(2) == 1);
    default:  // a plain register value
      return entity::Any(static_cast<int16_t>(pick(65536) - 32768));
  }
}

struct Config {
  std::string table, id, cid;
  std::vector<entity::Tag> tags;
  std::map<std::string, std::string> fieldTypes;
};

Config someConfig(Pick& pick) {
  Config c;
  const int where = pick(10);
  c.table = where < 6 ? "T" : "";
  c.id = where < 6 ? oneOf<std::string>(pick, {"D", "D<&>", "设备"}) : (where < 8 ? "D1" : oneOf<std::string>(pick, {"D2", "", "D9"}));
  c.cid = oneOf<std::string>(pick, {"c1", "", "c\"2"});
  if (pick(5) == 0) c.fieldTypes = {{"a", "float"}, {"t<", "string"}};
  const int n = 1 + pick(40);
  for (int i = 0; i < n; ++i) {
    entity::Tag t = pick(3) == 0 ? rulecases::tag(pick) : entity::Tag{};
    t.ID = someId(pick);
    t.Name = oneOf<std::string>(pick, {"", "name", "名 称", "x y", "a<b>\"c\\", "tab\tcut\xe6\x88", "\xa8\u2028"});
    c.tags.push_back(std::move(t));
  }
  return c;
}

class BothWaysOfWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    wholeCfg_.Project = "WHL";
    plannedCfg_.Project = "PLN";
    for (auto* cfg : {&wholeCfg_, &plannedCfg_}) {
      cfg->MQ.MQTT.Host = "127.0.0.1";
      cfg->MQ.MQTT.Port = broker_.port();
      cfg->MQ.Timeout = 5s;
    }
    auto sub = mq::NewMQ(wholeCfg_.MQ);
    ASSERT_TRUE(sub) << sub.error().text();
    subscriber_ = *sub;
    ASSERT_TRUE(subscriber_.mq->Consume(common::Context(), {"#"}, -1, inbox_.handler()));
    auto tables = std::make_shared<TablesOf>(
        std::map<std::string, std::vector<std::string>>{{"D1", {"T1"}}, {"D2", {"T1", "T2"}}});
    for (auto [cfg, app] : {std::pair{&wholeCfg_, &whole_}, std::pair{&plannedCfg_, &planned_}}) {
      auto pub = mq::NewMQ(cfg->MQ);
      ASSERT_TRUE(pub) << pub.error().text();
      *app = std::make_unique<driver::Application>(*pub, *cfg);
      (*app)->setDeviceTables(tables);
    }
  }
  void TearDown() override {
    whole_.reset();
    planned_.reset();
    if (subscriber_.cleanUp) subscriber_.cleanUp();
  }

  common::Status writePlanned(const driver::PointPlan& plan, std::span<const driver::PointValue> values, int64_t t) {
    std::promise<common::Status> done;
    planned_->WritePlannedPointAsync(common::Context(), plan, values, t, scratch_,
                                 [&](common::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
  }

  testsupport::Mosquitto broker_;
  driver::Config wholeCfg_, plannedCfg_;
  testsupport::MessageCollector inbox_;
  mq::Connector subscriber_;
  std::unique_ptr<driver::Application> whole_, planned_;
  driver::PointScratch scratch_;  // one for every plan, as a poll lane keeps it
};

TEST_F(BothWaysOfWriting, MessagesFailuresAndSuccessLinesAreTheRecordedBytes) {
  std::mt19937_64 rng(16122026);
  Pick pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  size_t published = 0;
  int failures = 0, mismatches = 0;
  std::string outcomes, plannedOutcomes;  // each write's failure, or "published"
  for (int c = 0; c < 120; ++c) {
    const Config config = someConfig(pick);
    // Every other point shares its compiled tags with another device's
    // point, as the devices of one table do.
    const driver::PointPlan donor("X", "other", "", config.tags, config.fieldTypes);
    const driver::PointPlan plan =
        c % 2 ? driver::PointPlan(config.table, config.id, config.cid, donor)
              : driver::PointPlan(config.table, config.id, config.cid, config.tags, config.fieldTypes);
    ASSERT_EQ(plan.sharesTagsWith(donor), c % 2 == 1);
    for (int poll = 0; poll < 6; ++poll) {
      entity::Point point;
      point.Table = config.table;
      point.ID = config.id;
      point.CID = config.cid;
      point.FieldTypes = config.fieldTypes;
      point.UnixTime = 1700000000000 + c * 10 + poll;
      std::vector<entity::Any> held;  // what the values view
      held.reserve(config.tags.size());
      std::vector<driver::PointValue> values;
      for (const auto& tag : config.tags) {
        auto v = pick(8) == 0 ? std::optional<entity::Any>() : someValue(pick);
        if (!v) {
          values.push_back(driver::PointValue::missing());
          continue;
        }
        point.Fields.push_back({tag, *v});
        held.push_back(std::move(*v));
        values.push_back(*driver::PointValue::view(held.back()));
      }
      // The point the values stand for prints as the one built from the
      // readings (integer widths are not kept: no output depends on them).
      ASSERT_EQ(gofmt::plusV(plan.toPoint(config.tags, values, point.UnixTime)), gofmt::plusV(point));

      plan.writeSuccessLine(values, point.UnixTime, scratch_);
      const std::string line = "读取并发送消息成功:files=" + gofmt::plusV(point);
      if (scratch_.line != line && ++mismatches <= 5) ADD_FAILURE() << "line\n" << scratch_.line << "\n" << line;
      // The line as the device log carries it: written escaped from the
      // plan, the same bytes as the line escaped as a whole.
      plan.writeSuccessJson(values, point.UnixTime, scratch_);
      std::string lineJson;
      jsonw::appendJsonString(lineJson, line);
      if (scratch_.line != lineJson && ++mismatches <= 5)
        ADD_FAILURE() << "escaped line\n" << scratch_.line << "\n" << lineJson;

      const common::Status whole = whole_->WritePoints(common::Context(), point);
      const common::Status planned = writePlanned(plan, values, point.UnixTime);
      outcomes += whole ? "published\n" : whole.error().text() + "\n";
      plannedOutcomes += planned ? "published\n" : planned.error().text() + "\n";
      if (!whole) ++failures;
      published += (whole ? 1 : 0) + (planned ? 1 : 0);
    }
  }
  EXPECT_EQ(mismatches, 0);
  ASSERT_TRUE(inbox_.waitFor(published, 20s)) << inbox_.size() << " of " << published;
  std::vector<testsupport::ReceivedMessage> wholes, planneds;
  for (auto& m : inbox_.all()) (m.topic.rfind("data/WHL/", 0) == 0 ? wholes : planneds).push_back(std::move(m));
  // The broker may hand over a connection's messages out of order (seen
  // with either writer); each point has its own time, which pairs them.
  auto byTime = [](std::vector<testsupport::ReceivedMessage>& list) {
    auto timeOf = [](const testsupport::ReceivedMessage& m) { return m.payload.substr(m.payload.rfind("\"time\":")); };
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return timeOf(a) < timeOf(b); });
  };
  byTime(wholes);
  byTime(planneds);
  auto messagesOf = [](const std::vector<testsupport::ReceivedMessage>& list) {
    std::string text;
    for (const auto& m : list) text += m.topic.substr(8) + " " + m.payload + "\n";
    return text;
  };
  if (!record("outcomes.txt", outcomes) || !record("messages.txt", messagesOf(planneds))) {
    for (const std::string* o : {&outcomes, &plannedOutcomes}) expectSameLines(*o, recorded("outcomes.txt"));
    expectSameLines(messagesOf(wholes), recorded("messages.txt"));
    expectSameLines(messagesOf(planneds), recorded("messages.txt"));
  }
  // Both outcomes must have been exercised.
  EXPECT_GT(failures, 20);
  EXPECT_GT(published, 600u);
}

// The process log of the writes (level debug: the skipped values, the
// blank ids, the numbers that are not finite, and every message written)
// is the recorded one, record for record, with the time stamps left out.
TEST_F(BothWaysOfWriting, LogRecordsAreTheRecordedOnes) {
  testsupport::TempDir dir;
  wholeCfg_.SetGroupID("G");
  plannedCfg_.SetGroupID("G");
  struct Poll {
    Config config;
    std::vector<entity::Any> held;
    std::vector<driver::PointValue> values;
    entity::Point point;
  };
  std::mt19937_64 rng(99);
  Pick pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::vector<Poll> polls(120);
  for (size_t i = 0; i < polls.size(); ++i) {
    Poll& p = polls[i];
    p.config = i % 4 == 0 ? someConfig(pick) : polls[i - 1].config;
    p.point.Table = p.config.table;
    p.point.ID = p.config.id;
    p.point.CID = p.config.cid;
    p.point.UnixTime = 1700000000000 + static_cast<int64_t>(i);
    p.held.reserve(p.config.tags.size());
    for (const auto& tag : p.config.tags) {
      auto v = someValue(pick);
      if (!v) {
        p.values.push_back(driver::PointValue::missing());
        continue;
      }
      p.point.Fields.push_back({tag, *v});
      p.held.push_back(std::move(*v));
      p.values.push_back(*driver::PointValue::view(p.held.back()));
    }
  }
  auto logTo = [&](const std::string& file) {
    logger::Config lc;
    lc.Level = 5;
    lc.Output = "file";
    lc.OutputFile = dir.file(file);
    logger::InitLogger(lc);
  };
  logTo("whole.log");
  for (const Poll& p : polls) (void)whole_->WritePoints(common::Context(), p.point);
  logTo("planned.log");
  for (size_t i = 0; i < polls.size(); ++i) {
    const Poll& p = polls[i];
    const driver::PointPlan plan(p.config.table, p.config.id, p.config.cid, p.config.tags);
    (void)writePlanned(plan, p.values, p.point.UnixTime);
  }
  logger::InitLogger(logger::Config{});
  auto records = [&](const std::string& file) {
    static const std::regex stamp(R"("time":"[^"]*",?)");
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(dir.file(file)));
    for (std::string line; std::getline(in, line);)
      if (line.find("存数据点") != std::string::npos) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
  };
  auto lines = [&](const std::string& file) {
    std::string text;
    for (const auto& r : records(file)) text += r + "\n";
    return text;
  };
  const std::string whole = lines("whole.log"), planned = lines("planned.log");
  if (!record("log_records.txt", planned)) {
    expectSameLines(whole, recorded("log_records.txt"));
    expectSameLines(planned, recorded("log_records.txt"));
  }
  EXPECT_GT(records("planned.log").size(), 100u);
}

// The float text of the success line against the Go-style writer, over
// any bits of either width.
TEST(PointText, FloatsAreWrittenAsTheGoStyleWriterWritesThem) {
  std::mt19937_64 rng(7);
  std::string out;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    const bool narrow = i % 2 == 0;
    const double v = narrow ? static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits)))
                            : std::bit_cast<double>(bits);
    out.clear();
    driver::appendFloatV(out, v, narrow ? 32 : 64);
    ASSERT_EQ(out, gofmt::floatV(v, narrow ? 32 : 64)) << bits;
  }
  for (double v : {0.0, -0.0, 1e6, 999999.0, 1e-4, 1e-5, 123456.7, 1e21, 5e-324}) {
    out.clear();
    driver::appendFloatV(out, v, 64);
    EXPECT_EQ(out, gofmt::floatV(v, 64));
  }
}

}  // namespace point_plan_cases
