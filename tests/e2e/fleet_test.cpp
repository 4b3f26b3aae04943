// The fleet benchmark's script end to end on a small fleet, so that it keeps
// working: bench/fleet/run starts the floor, a broker, the manager stand-in,
// ravik and the units, measures a short window and prints its table. What is
// checked is what the table says about the driver's work, not its speed.
#include <gtest/gtest.h>

#include <regex>

#include "process.h"

using namespace std::chrono_literals;

namespace {

// The value column of the table row whose name begins with `name`.
std::string rowValue(const std::string& table, const std::string& name) {
  std::smatch m;
  const std::regex row("\\| " + name + "[^|]*\\| ([^\\n]*) \\|");
  if (!std::regex_search(table, m, row)) return {};
  return m[1];
}

TEST(FleetBench, SmallFleetIsRegisteredAndEveryPointOfItsRunsArrives) {
  testsupport::Process::Options o;
  o.argv = {RAVIK_SOURCE_DIR "/bench/fleet/run", "--units", "20", "--seconds", "5"};
  o.env = {{"BUILD_DIR", RAVIK_BINARY_DIR}};
  testsupport::RunResult r = testsupport::run(o, 110s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // All 20 connected and every one of them polled.
  EXPECT_EQ(rowValue(r.out, "units logged in"), "20 / 20 of 20") << r.out;

  // 5 s at 1 s per poll: about 5 runs per unit, each run two points; every
  // point of those runs delivered, and the floor's exchanges all answered.
  std::smatch m;
  const std::string polls = rowValue(r.out, "polls due");
  ASSERT_TRUE(std::regex_match(polls, m, std::regex("(\\d+) / (\\d+) / (\\d+)"))) << r.out;
  const int done = std::stoi(m[2]);
  EXPECT_GE(done, 80) << r.out;
  const std::string points = rowValue(r.out, "points of those runs delivered");
  EXPECT_EQ(points, std::to_string(2 * done) + " of " + std::to_string(2 * done) + " (100.00 %)") << r.out;
  EXPECT_TRUE(std::regex_match(rowValue(r.out, "device-log lines"), std::regex("[1-9]\\d* / 0"))) << r.out;
  EXPECT_NE(rowValue(r.out, "floor CPU").find("failed exchanges 0"), std::string::npos) << r.out;
  EXPECT_EQ(rowValue(r.out, "fleet: logins"), "20 / 0 / 0") << r.out;
}

}  // namespace
