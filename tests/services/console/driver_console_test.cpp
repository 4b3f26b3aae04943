// What the console shows of one unit: its state as the poll period sees it,
// its answer-time quantiles and its last device-log lines.
#include <gtest/gtest.h>

#include "common/json/forms.h"
#include "null_app.h"
#include "services/driver_console.h"
#include "services/publish/tapped_port.h"

namespace driver_console_cases {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::shared_ptr<const services::PhoneGroup> groupWithInterval(int seconds) {
  auto g = std::make_shared<services::PhoneGroup>();
  g->Phone = "1";
  services::PlannedDevice d;
  d.Device.DeviceConfig.Settings.Interval = seconds;
  g->Devices.push_back(d);
  return g;
}

TEST(UnitRow, StateFollowsTheLastExchangeAndThreePeriodsOfSilence) {
  const auto login = Clock::now() - 60s;
  struct Case {
    const char* name;
    int intervalSeconds;  // 0: no devices
    std::vector<bool> exchanges;
    std::chrono::seconds since;  // from the last answer (or the login) to now
    const char* want;
  };
  const Case cases[] = {
      {"nothing asked yet, just logged in", 1, {}, 2s, "idle"},
      {"nothing answered since a login three periods ago", 1, {}, 4s, "silent"},
      {"answered", 1, {true}, 0s, "online"},
      {"answered, then failed", 1, {true, false}, 2s, "failing"},
      {"failed, answered again", 1, {false, true}, 0s, "online"},
      {"exactly three periods", 10, {true}, 29s, "online"},
      {"past three periods", 10, {true, false}, 31s, "silent"},
      {"no devices: never silent", 0, {true, false}, 100s, "failing"},
  };
  for (const Case& c : cases) {
    auto stats = std::make_shared<services::UnitStats>("127.0.0.1:5000", login);
    for (bool ok : c.exchanges) stats->exchanged(ok, 2ms);
    services::UnitRegistry::UnitView view{"1", nullptr, stats, c.intervalSeconds ? groupWithInterval(c.intervalSeconds) : nullptr};
    const auto lastAnswer = stats->lastAnswer().value_or(login);
    const metrics::UnitRow row = services::unitRow(view, lastAnswer + c.since);
    EXPECT_EQ(row.state, c.want) << c.name;
  }
}

TEST(UnitRow, AnswerTimeQuantilesOverTheLastAnswers) {
  auto stats = std::make_shared<services::UnitStats>("r", Clock::now());
  services::UnitRegistry::UnitView view{"1", nullptr, stats, groupWithInterval(1)};
  EXPECT_EQ(services::unitRow(view, Clock::now()).p50Us, -1);  // none yet
  // 100 answers of 1..100 ms: only the last 64 (37..100 ms) are kept.
  for (int ms = 1; ms <= 100; ++ms) stats->exchanged(true, std::chrono::milliseconds(ms));
  stats->exchanged(false, 5s);  // a failure is no answer time
  const metrics::UnitRow row = services::unitRow(view, Clock::now());
  EXPECT_EQ(row.p50Us, 68000);
  EXPECT_EQ(row.p99Us, 100000);
  EXPECT_EQ(row.exchangesOk, 100u);
  EXPECT_EQ(row.exchangesFailed, 1u);
}

TEST(UnitStats, KeepsTheLastLogLinesOldestFirstOnlyForTheConsole) {
  services::UnitStats stats("r", Clock::now());
  services::UnitStats::keepConsoleDetail(false);  // the listener off: nothing is kept
  stats.logLine({Clock::now(), "info", "t", "d", "unseen"});
  EXPECT_TRUE(stats.logLines().empty());
  services::UnitStats::keepConsoleDetail(true);
  for (size_t i = 0; i < services::UnitStats::kLogLines + 5; ++i)
    stats.logLine({Clock::now(), "info", "t", "d", std::to_string(i)});
  const auto lines = stats.logLines();
  ASSERT_EQ(lines.size(), services::UnitStats::kLogLines);
  EXPECT_EQ(lines.front().text, "5");
  EXPECT_EQ(lines.back().text, std::to_string(services::UnitStats::kLogLines + 4));
  services::UnitStats::keepConsoleDetail(false);
}

// The console's "last poll" of a unit: a run is partial when some of its
// exchanges went through and something failed, failed when nothing went
// through.
TEST(UnitStats, ARunsOutcomeFromItsExchanges) {
  struct Case {
    uint64_t ok, failed;
    bool deviceFailed;
    const char* outcome;
  };
  for (const Case& c : {Case{4, 0, false, "ok"}, Case{3, 1, false, "partial"}, Case{2, 0, true, "partial"},
                        Case{0, 4, false, "failed"}, Case{0, 0, true, "failed"}}) {
    SCOPED_TRACE(testing::Message() << c.ok << " ok, " << c.failed << " failed, device failed " << c.deviceFailed);
    EXPECT_STREQ(services::pollOutcomeName(services::pollOutcomeOf(c.ok, c.failed, c.deviceFailed)), c.outcome);
  }
}

// An App that keeps the success lines handed to it; nothing else is used.
class LineKeeper : public testsupport::NullApp {
 public:
  std::vector<std::string> lines;
  void LogInfoJson(const std::string&, const std::string&, std::string_view jsonText) override {
    lines.emplace_back(jsonText);
  }
};

// The success line reaches the tap already written as a JSON string: the
// App gets it untouched, the console the text as it reads.
TEST(TappedPort, PassesTheEscapedLineOnAndKeepsItAsItReads) {
  const std::string text = "读取并发送消息成功:files={Tag:{ID:q\"x Name:a\\b TagValue:<nil>} Value:\n&\xff}";
  std::string json;
  jsonw::appendJsonString(json, text);
  LineKeeper app;
  services::UnitStats stats("r", Clock::now());
  services::AppPort port(app);
  services::TappedPort tap(port, stats);

  services::UnitStats::keepConsoleDetail(true);
  tap.writeInfoJson("t", "d", json);
  services::UnitStats::keepConsoleDetail(false);
  tap.writeInfoJson("t", "d", json);  // the listener off: passed on, not kept

  EXPECT_EQ(app.lines, std::vector<std::string>({json, json}));
  const auto kept = stats.logLines();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, "info");
  // A byte that is not UTF-8 is already U+FFFD in the escaped line.
  EXPECT_EQ(kept[0].text, text.substr(0, text.size() - 2) + "\xef\xbf\xbd}");
}

}  // namespace driver_console_cases
