// The ravik-unit-sim program as a separate process.
#include <gmock/gmock.h>

#include "link_fixture.h"
#include "process.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;

// Gives the test a suite name of its own; the listening side and the helpers come from LinkTest.
class SimProgram : public LinkTest {};

TEST_F(SimProgram, LogsInAnswersFromItsMapAndAppliesFaults) {
  testsupport::TempDir dir;
  dir.write("map.json", R"({"3": {"holding": {"0": [258]}}})");
  testsupport::Process::Options opts;
  // The faults are periodic: with "--fault-every 2" the first request is answered from the map and
  // the second gets exception code 2, so the order of the two reads below matters.
  opts.argv = {RAVIK_BINARY_DIR "/tools/unit-sim/ravik-unit-sim",
               "--driver",
               "127.0.0.1:" + std::to_string(port()),
               "--phone",
               "13700000007",
               "--registers",
               dir.file("map.json"),
               "--fault",
               "exception",
               "--fault-every",
               "2",
               "--exception-code",
               "2",
               "--log",
               dir.file("frames.log"),
               "--reconnect-ms",
               "0"};
  testsupport::Process sim(opts);
  std::string phone;
  auto conn = acceptUnit(&phone);
  EXPECT_EQ(phone, "13700000007");
  auto h = handler(conn, 3, 2s);
  auto client = modbus::NewClient(h);
  auto first = modbus::waitFor(conn, client->ReadHoldingRegisters(0, 1));
  ASSERT_TRUE(first.ok()) << first.error->text();
  // Register 0 holds 258, which is 0x0102 and travels high byte first.
  EXPECT_EQ(first.value, (Bytes{0x01, 0x02}));
  auto second = modbus::waitFor(conn, client->ReadHoldingRegisters(0, 1));
  ASSERT_FALSE(second.ok());
  // An exception reply carries the function code with its top bit set: 3 + 128 = 131.
  EXPECT_EQ(second.error->text(), "modbus: exception '2' (illegal data address), function '131'");
  // Read while the program is still running, so the line must already have reached the file.
  EXPECT_THAT(testsupport::readFile(dir.file("frames.log")), ::testing::HasSubstr("13700000007 rx 03 03 00 00 00 01"));
  conn->close();
  // With "--reconnect-ms 0" the lost link ends the program, with status 0, instead of starting
  // another login.
  EXPECT_EQ(sim.wait(5s), 0) << sim.stderrText();
}

TEST(SimProgramFlags, BadArgumentsAreRefused) {
  testsupport::Process::Options opts;
  opts.argv = {RAVIK_BINARY_DIR "/tools/unit-sim/ravik-unit-sim", "--phone", "1", "--fault", "sometimes"};
  auto r = testsupport::run(opts);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("unknown fault 'sometimes'"));
}

}  // namespace
}  // namespace linktest
