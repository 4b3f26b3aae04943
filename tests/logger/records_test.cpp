// Record forms, levels and handles, checked byte for byte with a fixed clock
// and a fixed time zone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>

#include "logger/logger.h"
#include "logger/sink.h"

namespace logger {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-12-15T03:26:18Z plus the given nanoseconds.
system_clock::time_point at(int64_t nanos = 123456789) {
  // The sum is in nanoseconds, and the cast is needed where system_clock ticks more coarsely,
  // since that conversion is not implicit. On such a platform the digits below one tick are cut
  // off.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(1797305178) +
                                                                                     std::chrono::nanoseconds(nanos)));
}

// POSIX zone strings count hours west of UTC, so "CST-8" is eight hours east and 03:26:18Z shows
// as 11:26:18+08:00. tzset makes the C library read TZ again. Both calls change the whole process,
// not just one test.
void setZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Keeps the encoded lines for the test to compare.
class Lines final : public Writer {
 public:
  explicit Lines(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  // The view is copied into a string of its own, so the kept line does not depend on the caller's
  // buffer after the call.
  void write(std::string_view record) override { out_->emplace_back(record); }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

// A logger whose output the test can read back. The order of members matters: log's initialiser
// hands lines to the writer, so lines must be declared, and thus built, first.
struct Captured {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Logger log;
  // The level is a configuration value, while the shared threshold holds the record level that
  // getLevel makes of it. The default 4 becomes Info.
  explicit Captured(RecordForm form, LogLevel level = 4, Syslog sys = {})
      : log(std::make_shared<Sink>(form, std::make_unique<Lines>(lines), [] { return at(); }), std::move(sys),
            std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(level)))) {}
};

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("CST-8"); }
  // Puts the process on UTC so that the zone chosen by one test does not carry over into the next.
  void TearDown() override { setZone("UTC0"); }
};

// From 2 to 5 a larger value lets more through, and 0 to 2 all mean Error. Values past 5 fall back
// to Info rather than staying at Debug.
TEST(LevelTable, MapsConfigurationValuesToRecordLevels) {
  struct Case {
    LogLevel in;
    RecordLevel want;
  } cases[] = {
      {0, RecordLevel::Error}, {1, RecordLevel::Error}, {2, RecordLevel::Error},
      {3, RecordLevel::Warn},  {4, RecordLevel::Info},  {5, RecordLevel::Debug},
      {6, RecordLevel::Info},  {7, RecordLevel::Info},  {std::numeric_limits<LogLevel>::max(), RecordLevel::Info}};
  for (const auto& c : cases) EXPECT_EQ(getLevel(c.in), c.want) << "level " << c.in;
  EXPECT_STREQ(levelName(RecordLevel::Debug), "DEBUG");
  EXPECT_STREQ(levelName(RecordLevel::Info), "INFO");
  EXPECT_STREQ(levelName(RecordLevel::Warn), "WARN");
  EXPECT_STREQ(levelName(RecordLevel::Error), "ERROR");
  // The numbers themselves matter because the threshold is kept as a plain int in an atomic.
  EXPECT_EQ(static_cast<int>(RecordLevel::Debug), -4);
  EXPECT_EQ(static_cast<int>(RecordLevel::Error), 8);
}

TEST_F(RecordsTest, ThresholdIsSharedByEveryDerivedHandle) {
  Captured c(RecordForm::Text, 3);  // warn
  Logger child = c.log.WithField({{"k", std::string("v")}}).NewData(int64_t{1});
  // IsLevelEnabled takes configuration values, not record levels: with a warn threshold, 4 (info)
  // is off and 0 (error) is on.
  EXPECT_FALSE(child.IsLevelEnabled(4));
  EXPECT_TRUE(child.IsLevelEnabled(0));
  child.Infof("dropped");
  c.log.Warnf("kept");
  ASSERT_EQ(c.lines->size(), 1u);

  child.SetLevel(5);  // debug, set through the child, seen by the parent
  EXPECT_TRUE(c.log.IsLevelEnabled(5));
  c.log.Debugf("now visible");
  c.log.SetLevel(6);  // 6 is info, not more verbose than debug
  EXPECT_FALSE(child.IsLevelEnabled(5));
  child.Debugf("hidden again");
  c.log.SetLevel(1);  // error
  c.log.Warnf("hidden");
  c.log.Errorf("shown");
  // The three lines are "kept", "now visible" and "shown". The other three calls fell below the
  // threshold in force at that moment.
  ASSERT_EQ(c.lines->size(), 3u);
  EXPECT_THAT((*c.lines)[1], ::testing::HasSubstr("msg=\"now visible\""));
  EXPECT_THAT((*c.lines)[2], ::testing::HasSubstr("level=ERROR msg=shown"));
}

TEST_F(RecordsTest, JsonRecordByteForByte) {
  Captured c(RecordForm::Json);
  // RawJson carries two forms of one value. The JSON record inserts the first as it stands,
  // without quotes, and the text record uses the second.
  Logger h = c.log.WithField({{"str", std::string("<a & b> \"q\" \\ 中文\n")}, {"int", int64_t{-7}}})
                 .NewData(RawJson{"{\"a\":[1,2]}", "{a:[1 2]}"});
  h.write(RecordLevel::Warn, "配置: 3",
          {{"u", uint64_t{18446744073709551615ull}},
           {"f", 0.1},
           {"big", 1e21},
           {"ok", true},
           {"focus", int64_t{2}},
           {"bad", std::string("\x01\xff\xe2\x80\xa8")}});
  ASSERT_EQ(c.lines->size(), 1u);
  EXPECT_EQ((*c.lines)[0],
            "{\"time\":\"2026-12-15T11:26:18.123456789+08:00\",\"level\":\"WARN\",\"msg\":\"配置: 3\","
            "\"str\":\"<a & b> \\\"q\\\" \\\\ 中文\\n\",\"int\":-7,\"data\":{\"a\":[1,2]},"
            "\"u\":18446744073709551615,\"f\":0.1,\"big\":1e+21,\"ok\":true,\"focus\":2,"
            "\"bad\":\"\\u0001\\ufffd\\u2028\"}\n");
}

TEST_F(RecordsTest, TextRecordByteForByte) {
  Captured c(RecordForm::Text);
  Logger h = c.log.WithField({{"a b", std::string("x")}}).NewData(RawJson{"[1,2]", "[1 2]"});
  h.write(RecordLevel::Info, "hello",
          {{"n", int64_t{5}}, {"f", 1e6}, {"g", 2.5}, {"yes", false}, {"s", std::string("中文")}});
  ASSERT_EQ(c.lines->size(), 1u);
  // Keys follow the same quoting rule as values, so "a b" is quoted. The time keeps three digits,
  // cut from .123456789, and the exponent has at least two digits, as in 1e+06.
  EXPECT_EQ((*c.lines)[0],
            "time=2026-12-15T11:26:18.123+08:00 level=INFO msg=hello \"a b\"=x data=\"[1 2]\" n=5 f=1e+06 g=2.5 "
            "yes=false s=中文\n");
}

TEST_F(RecordsTest, TextValuesAreQuotedOnlyWhenNeeded) {
  // Quotes are needed for an empty value, a space of whatever kind, "=", a double quote, a control
  // character or an invalid byte. A backslash alone does not call for them, but inside quotes
  // special characters are escaped.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"a\\b", "a\\b"},
      {"中文值", "中文值"},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"ideographic\u3000space", "\"ideographic\\u3000space\""},
  };
  for (const auto& tc : cases) {
    Captured c(RecordForm::Text);
    c.log.write(RecordLevel::Info, "m", {{"v", tc.value}});
    ASSERT_EQ(c.lines->size(), 1u);
    EXPECT_EQ((*c.lines)[0], "time=2026-12-15T11:26:18.123+08:00 level=INFO msg=m v=" + tc.want + "\n")
        << "value " << ::testing::PrintToString(tc.value);
  }
}

TEST_F(RecordsTest, RecordTimeForms) {
  // JSON drops trailing zeros, so 120000000 ns gives .12 and 0 gives no fraction at all. Text has
  // exactly three digits, cut and not rounded: 123999999 gives .123. Offset zero is written as Z,
  // and EST5 moves 03:26:18 back to 22:26:18 on the previous day.
  struct Case {
    const char* zone;
    int64_t nanos;
    RecordForm form;
    std::string want;
  } cases[] = {
      {"CST-8", 123456789, RecordForm::Json, "2026-12-15T11:26:18.123456789+08:00"},
      {"CST-8", 120000000, RecordForm::Json, "2026-12-15T11:26:18.12+08:00"},
      {"CST-8", 0, RecordForm::Json, "2026-12-15T11:26:18+08:00"},
      {"CST-8", 1, RecordForm::Json, "2026-12-15T11:26:18.000000001+08:00"},
      {"UTC0", 500000000, RecordForm::Json, "2026-12-15T03:26:18.5Z"},
      {"IST-5:30", 0, RecordForm::Json, "2026-12-15T08:56:18+05:30"},
      {"EST5", 999999999, RecordForm::Json, "2026-12-14T22:26:18.999999999-05:00"},
      {"CST-8", 0, RecordForm::Text, "2026-12-15T11:26:18.000+08:00"},
      {"CST-8", 123999999, RecordForm::Text, "2026-12-15T11:26:18.123+08:00"},
      {"UTC0", 7000000, RecordForm::Text, "2026-12-15T03:26:18.007Z"},
  };
  for (const auto& tc : cases) {
    // The zone is switched for each row, so formatRecordTime has to follow the zone in force when
    // it is called.
    setZone(tc.zone);
    EXPECT_EQ(formatRecordTime(at(tc.nanos), tc.form), tc.want) << tc.zone << " " << tc.nanos;
  }
}

TEST_F(RecordsTest, FormattedAndLineForms) {
  // Level 5 lets the Debugln record through, which the default of 4 would drop.
  Captured c(RecordForm::Json, 5);
  c.log.Infoln("读取", 1, 2.5, 1e6, true, common::Error("e"));
  c.log.Println();
  c.log.Printf("{}-{}", "a", 7);
  c.log.Debugln("d");
  c.log.Warnln("w", 'x');
  c.log.Errorln(-3);
  std::vector<std::string> msgs, levels;
  for (const auto& l : *c.lines) {
    // The search text is 9 characters long, so the value starts at m + 9 and ends at the next
    // quote. The message below works the same way with 7. This holds because no message here
    // contains a quote.
    auto m = l.find("\"level\":\"");
    auto e = l.find('"', m + 9);
    levels.push_back(l.substr(m + 9, e - m - 9));
    auto p = l.find("\"msg\":\"");
    auto q = l.find('"', p + 7);
    msgs.push_back(l.substr(p + 7, q - p - 7));
    EXPECT_TRUE(l.ends_with("\"}\n")) << l;  // no line break inside the message
  }
  // The line forms put one space between arguments, and Println without arguments still writes a
  // record, with an empty message.
  EXPECT_THAT(msgs, ::testing::ElementsAre("读取 1 2.5 1e+06 true e", "", "a-7", "d", "w x", "-3"));
  EXPECT_THAT(levels, ::testing::ElementsAre("INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"));
}

TEST_F(RecordsTest, DerivingAHandleLeavesItsParentUnchanged) {
  Captured c(RecordForm::Text);
  Logger a = c.log.WithField({{"a", int64_t{1}}});
  Logger b = a.WithField({{"b", int64_t{2}}});
  Logger b2 = a.NewData(std::string("d"));
  // Logging starts only after all the handles exist, so a field that leaked from b or b2 into a,
  // or from a into the root, would show up here.
  a.Infof("x");
  b.Infof("x");
  b2.Infof("x");
  c.log.Infof("x");
  ASSERT_EQ(c.lines->size(), 4u);
  // Cuts off the time and level, leaving the message and the fields under test.
  auto tail = [](const std::string& l) { return l.substr(l.find("msg=x")); };
  EXPECT_EQ(tail((*c.lines)[0]), "msg=x a=1\n");
  EXPECT_EQ(tail((*c.lines)[1]), "msg=x a=1 b=2\n");
  EXPECT_EQ(tail((*c.lines)[2]), "msg=x a=1 data=d\n");
  EXPECT_EQ(tail((*c.lines)[3]), "msg=x\n");
}

}  // namespace
}  // namespace logger
