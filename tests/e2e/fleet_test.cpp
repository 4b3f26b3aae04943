// The fleet benchmark's script end to end on a small fleet, so that it keeps
// working: bench/fleet/run starts the floor, a broker, the manager stand-in,
// ravik and the units, measures a short window and prints its table. What is
// checked is what the table says about the driver's work, not its speed.
#include <gtest/gtest.h>

#include <regex>

#include "process.h"

using namespace std::chrono_literals;

namespace e2e_fleet {

// The value column of the table row whose name begins with `name`.
std::string rowValue(const std::string& table, const std::string& name) {
  std::smatch m;
  const std::regex row("\\| " + name + "[^|]*\\| ([^\\n]*) \\|");
  if (!std::regex_search(table, m, row)) return {};
  return m[1];
}

// The small fleet's run: the default broker with the floor first, or another
// broker (--mq) without it.
testsupport::RunResult runSmallFleet(const std::string& mq) {
  testsupport::Process::Options o;
  o.argv = {RAVIK_SOURCE_DIR "/bench/fleet/run", "--units", "20", "--seconds", "5"};
  if (!mq.empty()) o.argv.insert(o.argv.end(), {"--mq", mq, "--no-floor"});
  o.env = {{"BUILD_DIR", RAVIK_BINARY_DIR}};
  return testsupport::run(o, 110s);
}

// What the table must say whatever the broker: every unit registered, about
// 5 runs each, every point of them and their device-log lines received.
void expectEveryPointOfTheRuns(const std::string& table) {
  EXPECT_EQ(rowValue(table, "units logged in"), "20 / 20 of 20") << table;
  std::smatch m;
  const std::string polls = rowValue(table, "polls due");
  ASSERT_TRUE(std::regex_match(polls, m, std::regex("(\\d+) / (\\d+) / (\\d+)"))) << table;
  const int done = std::stoi(m[2]);
  EXPECT_GE(done, 80) << table;
  const std::string points = rowValue(table, "points of those runs delivered");
  EXPECT_EQ(points, std::to_string(2 * done) + " of " + std::to_string(2 * done) + " (100.00 %)") << table;
  EXPECT_TRUE(std::regex_match(rowValue(table, "device-log lines"), std::regex("[1-9]\\d* / 0"))) << table;
  EXPECT_EQ(rowValue(table, "fleet: logins"), "20 / 0 / 0") << table;
}

TEST(FleetBench, SmallFleetIsRegisteredAndEveryPointOfItsRunsArrives) {
  testsupport::RunResult r = runSmallFleet("");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  expectEveryPointOfTheRuns(r.out);
  // The floor's exchanges all answered.
  EXPECT_NE(rowValue(r.out, "floor CPU").find("failed exchanges 0"), std::string::npos) << r.out;
  EXPECT_EQ(rowValue(r.out, "broker"), "") << "the MQTT table stays as it was";
}

// The subscriber reads each broker's own addressing (AMQP routing keys, Kafka
// topics and keys): a device or level taken from the wrong part of it would
// leave points unmatched to their runs or log lines uncounted.
class FleetBenchOnBroker : public testing::TestWithParam<const char*> {};

TEST_P(FleetBenchOnBroker, EveryPointOfTheRunsArrives) {
  testsupport::RunResult r = runSmallFleet(GetParam());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expectEveryPointOfTheRuns(r.out);
  EXPECT_NE(rowValue(r.out, "broker"), "") << r.out;
}

INSTANTIATE_TEST_SUITE_P(Brokers, FleetBenchOnBroker, testing::Values("rabbit", "kafka"));

// bench/fleet/cluster on a small fleet: three instances behind HAProxy poll
// every unit once, the commands sent through an instance that does not hold
// the unit are answered, and the control topics' rows are there.
TEST(FleetBench, ThreeInstancesBehindTheBalancerPollEveryUnitAndAnswerForwardedCommands) {
  testsupport::Process::Options o;
  o.argv = {RAVIK_SOURCE_DIR "/bench/fleet/cluster", "--instances", "3", "--units", "20", "--seconds", "4",
            "--commands", "5"};
  o.env = {{"BUILD_DIR", RAVIK_BINARY_DIR}};
  const testsupport::RunResult r = testsupport::run(o, 110s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rowValue(r.out, "units logged in"), "20 / 20 of 20") << r.out;
  const std::string points = rowValue(r.out, "points of those runs delivered");
  EXPECT_TRUE(std::regex_match(points, std::regex("(\\d+) of \\1 \\(100.00 %\\)"))) << r.out;
  EXPECT_TRUE(std::regex_search(rowValue(r.out, "commands answered 200"), std::regex("^5 of 5 in"))) << r.out;
  std::smatch via;
  ASSERT_TRUE(std::regex_search(r.out, via, std::regex("through r(\\d), unit held by r(\\d)"))) << r.out;
  EXPECT_NE(via[1], via[2]) << "forwarded, not carried out where received";
  EXPECT_NE(rowValue(r.out, "control topics per forwarded command"), "") << r.out;
}

}  // namespace e2e_fleet
