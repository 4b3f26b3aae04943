// A unit's session through the real listener and registry, with simulated
// units over loopback: a command's exchange goes between two blocks of a
// poll run, a unit that logs in again keeps its session and is polled on
// its new connection, a retired session refuses what is queued, and the
// texts of a run's blocks reach its point.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "services/grouping/builder.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "host/pointplan/point_plan.h"
#include "null_app.h"
#include "services/session/unit_registry.h"
#include "unit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kPhone = "13800000001";

// One device, polled every second, two blocks: holding 0 and holding 50.
const std::string kDocument =
    R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[)"
    R"({"id":"a","dataType":"UInt16BE","area":3,"offset":0},{"id":"b","dataType":"UInt16BE","area":3,"offset":50}]},)"
    R"("devices":[{"id":"d","device":{"settings":{"phone":"13800000001","unit":1}}}]}]})";

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

// An App that keeps the text of each point written from a compiled plan
// and the device-log errors.
class KeepingApp : public testsupport::NullApp {
 public:
  void WritePlannedPointAsync(const common::Context&, const driver::PointPlan& plan,
                              std::span<const driver::PointValue> values, int64_t, driver::PointScratch&,
                              driver::WriteDone done) override {
    std::string text;
    plan.appendPointText(text, values, 0);
    {
      std::lock_guard lk(mu);
      points.push_back(std::move(text));
    }
    done({});
  }
  void LogError(const std::string&, const std::string& id, const driver::Value& v) override {
    std::lock_guard lk(mu);
    errors.push_back(id + ": " + v.get<std::string>());
  }
  std::vector<std::string> pointsSeen() {
    std::lock_guard lk(mu);
    return points;
  }
  std::vector<std::string> errorsSeen() {
    std::lock_guard lk(mu);
    return errors;
  }

 private:
  std::mutex mu;
  std::vector<std::string> points, errors;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = std::make_shared<models::Config>();
    ASSERT_TRUE(models::Parse(kDocument, *doc));
    services::DeviceGroups groups;
    services::Models2Devices(*doc, groups);
    registry.install(services::buildSnapshot(registry.nextGeneration(), doc, groups));
    ASSERT_TRUE(server.ReadRun());
    unitThread_ = std::thread([this] { unitIo_.run(); });
    frames_ = std::tmpfile();
  }
  void TearDown() override {
    for (auto& u : units_) u->stop();
    registry.retireSessions(logger::Default());
    unitWork_.reset();
    unitIo_.stop();
    unitThread_.join();
    std::fclose(frames_);
  }

  std::shared_ptr<unitsim::Unit> startUnit(
      const std::string& registers =
          R"({"1":{"holding":{"0":[1,2,3,4,5,6],"50":[9]}},"2":{"holding":{"0":[2002,2002,2002]}}})") {
    unitsim::UnitOptions o;
    o.port = server.port();
    o.phone = kPhone;
    o.registers = *unitsim::RegisterMap::fromJson(registers);
    o.log = std::make_shared<unitsim::FrameLog>(frames_);
    auto unit = std::make_shared<unitsim::Unit>(unitIo_.get_executor(), o);
    unit->start();
    units_.push_back(unit);
    return unit;
  }

  // Every request frame the units received, without its CRC, in order.
  // Read without moving the stream's position: the unit's thread writes
  // through the same stream, and a rewind under it once made its next line
  // overwrite the first ones (a test that failed now and then under load).
  // A unit polled every second for one device at station 1 (a configuration
  // applied as one that keeps the units), once `runs` of its reads came;
  // null when they did not within 4 s.
  std::shared_ptr<unitsim::Unit> startPolledUnit(size_t runs);
  std::vector<std::string> requests() {
    std::fflush(frames_);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fileno(frames_), chunk, sizeof chunk, at);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
    std::vector<std::string> out;
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::string l = text.substr(from, end + 1 - from);
      auto at = l.find(" rx ");
      if (at != std::string::npos) out.push_back(l.substr(at + 4, l.size() - at - 5 - 6));
    }
    return out;
  }

  // Declared first, so that it outlives the threads that may still report
  // to it while the fixture is taken down.
  KeepingApp app;
  services::IoThreads io{2};
  services::UnitRegistry registry{std::make_shared<services::SessionShared>(
      modbus::LinkPolicy{.Timeout = 2s, .QuietGuard = 100ms, .Trace = nullptr}, "", metrics::Metrics::get())};
  services::UnitServer server{io, registry, {.port = 0, .loginTimeout = {}, .holdOff = 0ms}};
  asio::io_context unitIo_;
  asio::executor_work_guard<asio::io_context::executor_type> unitWork_{unitIo_.get_executor()};
  std::thread unitThread_;
  std::FILE* frames_ = nullptr;
  std::vector<std::shared_ptr<unitsim::Unit>> units_;
};

// The snapshot of a start document, as the driver makes it.
std::shared_ptr<services::ConfigSnapshot> snapshotOf(services::UnitRegistry& registry, const std::string& document) {
  auto doc = std::make_shared<models::Config>();
  EXPECT_TRUE(models::Parse(document, *doc)) << document;
  services::DeviceGroups groups;
  services::Models2Devices(*doc, groups);
  return services::buildSnapshot(registry.nextGeneration(), doc, groups);
}

// The phone's devices, each `station:offset` one UInt16BE tag, polled every
// `interval` seconds.
std::string documentWith(int64_t interval, const std::vector<std::pair<int, int>>& devices) {
  std::string list;
  for (const auto& [station, offset] : devices)
    list += fmt::format(
        R"({}{{"id":"d{}","device":{{"settings":{{"phone":"{}","unit":{}}},)"
        R"("tags":[{{"id":"t","dataType":"UInt16BE","area":3,"offset":{}}}]}}}})",
        list.empty() ? "" : ",", station, kPhone, station, offset);
  return fmt::format(R"({{"tables":[{{"id":"T","device":{{"settings":{{"interval":{}}}}},"devices":[{}]}}]}})",
                     interval, list);
}

size_t countOf(const std::vector<std::string>& frames, const std::string& frame) {
  return static_cast<size_t>(std::count(frames.begin(), frames.end(), frame));
}

// The request of one device at station 1 reading holding register 0.
const std::string kStationOneRead = "01 03 00 00 00 01";

modbus::Reply writeRegister(services::UnitSession& session, uint16_t address, uint16_t value) {
  return session.command(
      1, [=](modbus::Client& c) { return c.WriteSingleRegister(address, value); }, Clock::now() + 5s);
}

TEST_F(Session, ACommandGoesBetweenTwoBlocksOfARunAndAnEndedSessionRefusesIt) {
  auto unit = startUnit();
  unitsim::Fault slow;
  slow.kind = unitsim::Fault::Kind::Late;
  // Long enough for the command to be queued even under a sanitizer on a
  // loaded machine (500 ms was not, with ThreadSanitizer beside other tests).
  slow.delay = 2s;
  unit->injectNext(slow);  // the first block of the first run
  ASSERT_TRUE(waitUntil([&] { return registry.session(kPhone) != nullptr; }));
  auto session = registry.session(kPhone);
  // The first run starts a second after registration; the command comes
  // while its first block waits for the slow answer.
  ASSERT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 3s));
  const modbus::Reply written = writeRegister(*session, 5, 77);
  ASSERT_TRUE(written.ok()) << written.error->text();
  ASSERT_TRUE(waitUntil([&] { return requests().size() >= 3; }));
  const auto sent = requests();
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
            (std::vector<std::string>{"01 03 00 00 00 01", "01 06 00 05 00 4d", "01 03 00 32 00 01"}));

  std::promise<void> closed;
  session->retire([&](common::Status) { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(2s), std::future_status::ready);
  const modbus::Reply refused = writeRegister(*session, 5, 78);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->text(), "手机号13800000001的会话已结束(配置已更换或驱动停止)");
  EXPECT_EQ(unit->registers().station(1).holding.at(5), 77);
}

TEST_F(Session, AUnitThatLogsInAgainKeepsItsSessionAndIsPolledOnTheNewConnection) {
  auto first = startUnit();
  ASSERT_TRUE(waitUntil([&] { return first->requests() >= 2; }, 4s)) << "the first run";
  auto session = registry.session(kPhone);
  auto second = startUnit();
  ASSERT_TRUE(waitUntil([&] { return second->requests() >= 2; }, 4s)) << "a run on the new connection";
  EXPECT_EQ(registry.session(kPhone), session) << "the same session";
  EXPECT_EQ(registry.connectionCount(), 1u);
  const uint64_t before = first->requests();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(first->requests(), before) << "nothing more on the replaced connection";
  EXPECT_GE(second->requests(), 4u);
}

// Two request threads and the poll runs share the unit: every answer is
// the one of its own request.
TEST_F(Session, CommandsOfTwoThreadsAndThePollRunsNeverInterleave) {
  auto unit = startUnit();
  ASSERT_TRUE(waitUntil([&] { return registry.session(kPhone) != nullptr; }));
  auto session = registry.session(kPhone);
  std::atomic<int> wrong{0};
  // For a second and a half: at least one poll run falls in it.
  const auto until = Clock::now() + 1500ms;
  auto worker = [&](uint8_t station, modbus::Bytes want) {
    while (Clock::now() < until) {
      auto r = session->command(
          station, [](modbus::Client& c) { return c.ReadHoldingRegisters(0, 3); }, Clock::now() + 5s);
      if (!r.ok() || r.value != want) ++wrong;
    }
  };
  std::thread a(worker, 1, modbus::Bytes{0, 1, 0, 2, 0, 3}), b(worker, 2, modbus::Bytes{7, 210, 7, 210, 7, 210});
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(unit->requests(), 100u);
}

// A run takes each block's values into its point as the block is read,
// and the block's readings are gone before the next block comes: the texts
// of both blocks must reach the point with their own bytes.
TEST_F(Session, TextsOfEveryBlockReachThePointWithTheirOwnBytes) {
  const std::string document =
      R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[)"
      R"({"id":"s","dataType":"String","area":3,"offset":0,"length":2},)"
      R"({"id":"f","dataType":"FloatBE","area":3,"offset":2},)"
      R"({"id":"h","dataType":"HEX","area":3,"offset":50,"length":1},)"
      R"({"id":"n","dataType":"UInt16BE","area":3,"offset":51}]},)"
      R"("devices":[{"id":"d","device":{"settings":{"phone":"13800000001","unit":1}}}]}]})";
  auto doc = std::make_shared<models::Config>();
  ASSERT_TRUE(models::Parse(document, *doc));
  services::DeviceGroups groups;
  services::Models2Devices(*doc, groups);
  registry.install(services::buildSnapshot(registry.nextGeneration(), doc, groups));
  registry.shared().app.store(&app);
  // "AB" "CD" and 2.5f at 0; 0xBEEF and 7 at 50.
  auto unit = startUnit(R"({"1":{"holding":{"0":[16706,17220,16416,0],"50":[48879,7]}}})");
  ASSERT_TRUE(waitUntil([&] { return !app.pointsSeen().empty(); }, 4s));
  registry.shared().app.store(nullptr);
  const std::string nilRules = "TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>";
  EXPECT_EQ(app.pointsSeen().front(),
            "{Table: ID:d CID: Fields:[{Tag:{ID:s Name: " + nilRules + "} Value:ABCD} {Tag:{ID:f Name: " + nilRules +
                "} Value:2.5} {Tag:{ID:h Name: " + nilRules + "} Value:beef} {Tag:{ID:n Name: " + nilRules +
                "} Value:7}] UnixTime:0 FieldTypes:map[]}");
  EXPECT_EQ(app.errorsSeen(), std::vector<std::string>{});
}

// Reconfigurations that keep the units: the run under way finishes with the
// devices it began with, the next run reads the new ones on the same
// connection, a phone left without devices is no longer polled but stays
// registered, and polling comes back within a period once it has devices
// again.
TEST_F(Session, AKeptSessionPollsTheNewDevicesFromItsNextRunOnTheSameConnection) {
  auto unit = startUnit();
  unitsim::Fault slow;
  slow.kind = unitsim::Fault::Kind::Late;
  slow.delay = 1500ms;
  unit->injectNext(slow);  // the first block of the first run
  ASSERT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 3s));
  auto session = registry.session(kPhone);
  ASSERT_NE(session, nullptr);
  // While the first block waits: station 1 read at 2 from now on, and a
  // device at station 2.
  registry.installKeepingUnits(snapshotOf(registry, documentWith(1, {{1, 2}, {2, 0}})));
  ASSERT_TRUE(waitUntil([&] { return requests().size() >= 4; }, 5s)) << requests().size();
  const auto sent = requests();
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 4),
            (std::vector<std::string>{"01 03 00 00 00 01", "01 03 00 32 00 01", "01 03 00 02 00 01",
                                      "02 03 00 00 00 01"}))
      << "the old run finished whole, the next read the new devices";
  EXPECT_EQ(registry.session(kPhone), session);
  EXPECT_EQ(unit->logins(), 1u);

  // No devices left: the session stays, with its connection, unpolled.
  registry.installKeepingUnits(snapshotOf(registry, documentWith(1, {})));
  std::this_thread::sleep_for(1500ms);  // a run that began meanwhile ends
  const size_t stopped = requests().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(requests().size(), stopped) << "no devices, no runs";
  EXPECT_EQ(registry.session(kPhone), session);
  EXPECT_EQ(registry.connectionCount(), 1u);
  EXPECT_FALSE(registry.units().at(0).Polled);
  EXPECT_TRUE(unit->loggedIn());

  // Devices again: polled within a period (and a margin), no new login.
  registry.installKeepingUnits(snapshotOf(registry, documentWith(1, {{1, 0}})));
  ASSERT_TRUE(waitUntil([&] { return requests().size() > stopped; }, 2500ms));
  EXPECT_EQ(requests().back(), "01 03 00 00 00 01");
  EXPECT_TRUE(registry.units().at(0).Polled);
  EXPECT_EQ(registry.units().at(0).Generation, registry.snapshot()->Generation);
  EXPECT_EQ(unit->logins(), 1u);
}

std::shared_ptr<unitsim::Unit> Session::startPolledUnit(size_t runs) {
  registry.installKeepingUnits(snapshotOf(registry, documentWith(1, {{1, 0}})));
  auto unit = startUnit();
  if (!waitUntil([&] { return countOf(requests(), kStationOneRead) >= runs; }, 4s)) return nullptr;
  return unit;
}

// A new interval counts from the last tick: lengthened, the tick aimed with
// the old period does not come; shortened again, the next tick is due at
// once and the rhythm follows it.
TEST_F(Session, AKeptSessionTakesANewIntervalFromItsNextTick) {
  auto unit = startPolledUnit(2);
  ASSERT_TRUE(unit);
  const std::string& read = kStationOneRead;
  registry.installKeepingUnits(snapshotOf(registry, documentWith(3600, {{1, 0}})));
  std::this_thread::sleep_for(300ms);  // a tick already on its way may still run
  const size_t lengthened = countOf(requests(), read);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(countOf(requests(), read), lengthened) << "the old period's tick came";
  registry.installKeepingUnits(snapshotOf(registry, documentWith(1, {{1, 0}})));
  ASSERT_TRUE(waitUntil([&] { return countOf(requests(), read) > lengthened; }, 1s));
  ASSERT_TRUE(waitUntil([&] { return countOf(requests(), read) >= lengthened + 3; }, 4s));
  EXPECT_EQ(unit->logins(), 1u);
}

// A reconfiguration that keeps the units and gives a polled phone a period
// the clock cannot count: its polling stops and says why, the session and
// its connection stay.
TEST_F(Session, AKeptSessionGivenAPeriodPastTheClockStopsPollingAndSaysWhy) {
  auto unit = startPolledUnit(1);
  ASSERT_TRUE(unit);
  const std::string& read = kStationOneRead;
  registry.shared().app.store(&app);
  registry.installKeepingUnits(snapshotOf(registry, documentWith(int64_t{1} << 40, {{1, 0}})));
  ASSERT_TRUE(waitUntil([&] { return !app.errorsSeen().empty(); }, 2s));
  registry.shared().app.store(nullptr);
  EXPECT_EQ(app.errorsSeen().front().rfind("d1: 定时任务失败:", 0), 0u) << app.errorsSeen().front();
  std::this_thread::sleep_for(300ms);  // a tick already on its way may still run
  const size_t stopped = countOf(requests(), read);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(countOf(requests(), read), stopped) << "still polled under the earlier period";
  EXPECT_FALSE(registry.units().at(0).Polled);
  EXPECT_TRUE(unit->loggedIn());
  EXPECT_EQ(unit->logins(), 1u);
}

}  // namespace
