// The unit port's guards on real TCP: clients bound to their own loopback
// addresses (127.0.0.2, 127.0.0.3, …) dial the real listener; the figures
// are read from the process's registry, as /metrics would show them.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>

#include "raw_connection.h"
#include "services/grouping/builder.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/session/unit_registry.h"
#include "unit.h"

namespace unit_port {

using namespace std::chrono_literals;
using testsupport::RawConnection;
using Clock = std::chrono::steady_clock;

const std::string kPhone = "13800000077";

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

double figure(const std::string& family, const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  return metrics::Metrics::get().value(family, labels);
}
double refused(const char* cause) { return figure("ravik_connections_refused_total", {{"cause", cause}}); }

// A listener and registry of the test's own; kPhone has one device polled
// every second, and an exchange times out after 300 ms.
class UnitPort : public ::testing::Test {
 protected:
  // `configured`: with the configuration in force from the start.
  void start(services::UnitPortGuards guards, bool configured = true) {
    server = std::make_unique<services::UnitServer>(
        io, registry, services::UnitServerSettings{.port = 0, .loginTimeout = 3s, .holdOff = 0ms}, std::move(guards));
    if (configured) configure();
    ASSERT_TRUE(server->ReadRun());
    unitThread = std::thread([this] { unitIo.run(); });
  }
  // A configuration with one device on `phone`; `keepUnits`: applied as a
  // reconfiguration that keeps the registered units.
  void configure(const std::string& phone = kPhone, bool keepUnits = false) {
    auto doc = std::make_shared<models::Config>();
    ASSERT_TRUE(models::Parse(
        R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[{"id":"a","dataType":"UInt16BE","area":3,"offset":0}]},)"
        R"("devices":[{"id":"d","device":{"settings":{"phone":")" + phone + R"(","unit":1}}}]}]})",
        *doc));
    services::DeviceGroups groups;
    services::Models2Devices(*doc, groups);
    auto snapshot = services::buildSnapshot(registry.nextGeneration(), doc, groups);
    if (keepUnits)
      registry.installKeepingUnits(std::move(snapshot));
    else
      registry.install(std::move(snapshot));
  }
  void TearDown() override {
    for (auto& u : units) u->stop();
    registry.retireSessions(logger::Default());
    unitWork.reset();
    unitIo.stop();
    if (unitThread.joinable()) unitThread.join();
  }
  // A reconfiguration that keeps the units leaves the registered phone
  // without devices: it stops being polled, and stays registered or is
  // closed as server.unknownPhone says, without counting as an unknown login.
  void keptUnitLosesItsDevices(bool close);
  std::shared_ptr<unitsim::Unit> startUnit(const std::string& source) {
    unitsim::UnitOptions o;
    o.port = server->port();
    o.source = source;
    o.phone = kPhone;
    o.registers = *unitsim::RegisterMap::fromJson(R"({"1":{"holding":{"0":[7]}}})");
    auto unit = std::make_shared<unitsim::Unit>(unitIo.get_executor(), o);
    unit->start();
    units.push_back(unit);
    return unit;
  }

  // The io threads are declared last, so they stop first: the accept loop
  // and the login handlers on them use the server and the registry. Each
  // case waits until its logins are registered, so that TearDown retires
  // every session while the io threads still run.
  std::unique_ptr<services::UnitServer> server;
  services::UnitRegistry registry{std::make_shared<services::SessionShared>(
      modbus::LinkPolicy{.Timeout = 300ms, .QuietGuard = 0ms, .Trace = nullptr}, "", metrics::Metrics::get())};
  services::IoThreads io{2};
  asio::io_context unitIo;
  asio::executor_work_guard<asio::io_context::executor_type> unitWork{unitIo.get_executor()};
  std::thread unitThread;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
};

TEST_F(UnitPort, OutsideTheAllowListOrPastTheConnectionBoundNoOK) {
  services::UnitPortGuards g;
  g.connections.allow = *common::AddressRanges::parse({"127.0.0.2", "127.0.0.4/31"});
  g.connections.maxConnections = 2;
  start(std::move(g));
  const double allowBefore = refused("allow"), limitBefore = refused("limit");

  // 127.0.0.1 and .3 are outside; .2, .4 and .5 inside.
  for (const char* outside : {"127.0.0.1", "127.0.0.3", "127.0.0.6"}) {
    RawConnection c(server->port(), outside);
    ASSERT_TRUE(c.connected()) << outside;
    EXPECT_EQ(c.login("13800000001"), "") << outside;
  }
  EXPECT_EQ(refused("allow") - allowBefore, 3);

  RawConnection first(server->port(), "127.0.0.2");
  EXPECT_EQ(first.login("13800000001"), "OK");
  RawConnection second(server->port(), "127.0.0.4");
  EXPECT_EQ(second.login("13800000002"), "OK");
  ASSERT_TRUE(waitUntil([&] { return registry.connectionCount() == 2; }));
  // Two open (registered): the third, from an allowed address, is one past.
  RawConnection third(server->port(), "127.0.0.5");
  EXPECT_EQ(third.login("13800000003"), "");
  EXPECT_EQ(refused("limit") - limitBefore, 1);
  EXPECT_EQ(refused("allow") - allowBefore, 3);
  EXPECT_EQ(registry.connectionCount(), 2u);
}

TEST_F(UnitPort, ConnectionsLoggingInCountTowardsTheBound) {
  services::UnitPortGuards g;
  g.connections.maxConnections = 1;
  start(std::move(g));
  const double before = refused("limit");
  RawConnection silent(server->port(), "127.0.0.2");  // holds its slot, sends nothing
  std::this_thread::sleep_for(100ms);
  RawConnection next(server->port(), "127.0.0.3");
  EXPECT_EQ(next.login("13800000003"), "");
  EXPECT_EQ(refused("limit") - before, 1);
  // Its login time-out (3 s) frees the slot.
  std::string nothing;
  EXPECT_EQ(silent.receive(nothing), 0);
  RawConnection after(server->port(), "127.0.0.3");
  EXPECT_EQ(after.login("13800000003"), "OK");
  EXPECT_TRUE(waitUntil([&] { return registry.session("13800000003") != nullptr; }));
}

TEST_F(UnitPort, AFloodFromOneAddressIsCutAtItsBurstWhileAnotherLogsIn) {
  services::UnitPortGuards g;
  g.connections.loginRate = 0.05;  // one every 20 s: nothing refills during the test
  g.connections.loginBurst = 3;
  start(std::move(g));
  const double before = refused("rate");
  const double replacedBefore = figure("ravik_registrations_replaced_total");
  size_t ok = 0;
  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.9"));
    if (flood.back()->login("13900000000") == "OK") ++ok;
  }
  EXPECT_EQ(ok, 3u);
  EXPECT_EQ(refused("rate") - before, 17);
  auto unit = startUnit("127.0.0.10");
  EXPECT_TRUE(waitUntil([&] { return unit->requests() >= 2; }, 4s)) << "the other address's unit is polled";
  // The burst's three logins are registered (one phone: two replacements)
  // before the fixture retires the sessions.
  EXPECT_TRUE(waitUntil([&] { return figure("ravik_registrations_replaced_total") - replacedBefore == 2; }));
}

TEST_F(UnitPort, KeepLiveRefusesASecondLoginWhileTheFirstAnswersAndTakesItOnceItIsDead) {
  services::UnitPortGuards g;
  g.keepLive = true;
  start(std::move(g));
  const double refusedBefore = figure("ravik_takeovers_refused_total");
  const double takenBefore = figure("ravik_takeovers_total");
  auto unit = startUnit("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return unit->requests() >= 1 && registry.liveConnection(kPhone, std::chrono::system_clock::now()); }, 4s));

  {
    RawConnection intruder(server->port(), "127.0.0.3");
    EXPECT_EQ(intruder.login(kPhone), "") << "no OK while the registered connection is live";
  }
  EXPECT_EQ(figure("ravik_takeovers_refused_total") - refusedBefore, 1);
  const uint64_t polled = unit->requests();
  EXPECT_TRUE(waitUntil([&] { return unit->requests() >= polled + 2; }, 4s)) << "still polled on its first connection";
  EXPECT_EQ(registry.takeovers(kPhone).count, 0u);

  // The unit stops answering: after its next exchange times out, the
  // connection is dead and a new login gets in at once.
  unit->setFault(unitsim::Fault{unitsim::Fault::Kind::Silent});
  ASSERT_TRUE(waitUntil([&] { return !registry.liveConnection(kPhone, std::chrono::system_clock::now()); }, 4s));
  RawConnection back(server->port(), "127.0.0.3");
  EXPECT_EQ(back.login(kPhone), "OK");
  ASSERT_TRUE(waitUntil([&] { return registry.takeovers(kPhone).count == 1; }));
  const auto t = registry.takeovers(kPhone).recent.at(0);
  EXPECT_EQ(t.from.substr(0, 10), "127.0.0.2:");
  EXPECT_EQ(t.to.substr(0, 10), "127.0.0.3:");
  EXPECT_EQ(figure("ravik_takeovers_total") - takenBefore, 1);
}

TEST_F(UnitPort, ReplaceTakesOverFromAnotherAddressAndCountsOnlyThat) {
  start({});
  const double takenBefore = figure("ravik_takeovers_total");
  const double replacedBefore = figure("ravik_registrations_replaced_total");
  auto unit = startUnit("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 4s));
  // The same address again (a new port): a re-login, not a take-over.
  auto again = startUnit("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return again->requests() >= 1; }, 4s));
  EXPECT_EQ(registry.takeovers(kPhone).count, 0u);
  // Another address takes the live unit over.
  auto other = startUnit("127.0.0.3");
  ASSERT_TRUE(waitUntil([&] { return other->requests() >= 1; }, 4s)) << "the new connection is polled";
  const auto taken = registry.takeovers(kPhone);
  ASSERT_EQ(taken.count, 1u);
  EXPECT_EQ(taken.recent.at(0).from.substr(0, 10), "127.0.0.2:");
  EXPECT_EQ(taken.recent.at(0).to.substr(0, 10), "127.0.0.3:");
  EXPECT_EQ(figure("ravik_takeovers_total") - takenBefore, 1);
  EXPECT_EQ(figure("ravik_registrations_replaced_total") - replacedBefore, 2);
}

TEST_F(UnitPort, APhoneWithoutDevicesIsCountedAndClosedWhenAskedTo) {
  services::UnitPortGuards g;
  g.closeUnknownPhones = true;
  start(std::move(g));
  const double before = figure("ravik_logins_unknown_phone_total");
  RawConnection stranger(server->port(), "127.0.0.2");
  EXPECT_EQ(stranger.login("13999999999"), "OK");  // the phone is looked up at registration
  std::string nothing;
  EXPECT_EQ(stranger.receive(nothing), 0) << "closed";
  EXPECT_EQ(figure("ravik_logins_unknown_phone_total") - before, 1);
  EXPECT_EQ(registry.session("13999999999"), nullptr);
  auto unit = startUnit("127.0.0.3");
  EXPECT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 4s)) << "a configured phone is polled";
}

TEST_F(UnitPort, UnitsWaitingForAConfigurationAreClosedWhenItHasNoDevicesForThem) {
  services::UnitPortGuards g;
  g.closeUnknownPhones = true;
  start(std::move(g), false);
  const double before = figure("ravik_logins_unknown_phone_total");
  // No configuration in force: nothing to judge a phone by, both are kept.
  RawConnection stranger(server->port(), "127.0.0.2");
  EXPECT_EQ(stranger.login("13999999997"), "OK");
  auto unit = startUnit("127.0.0.3");
  ASSERT_TRUE(waitUntil([&] { return registry.connectionCount() == 2; }));
  EXPECT_EQ(figure("ravik_logins_unknown_phone_total") - before, 0);

  configure();
  std::string nothing;
  EXPECT_EQ(stranger.receive(nothing), 0) << "closed once the configuration has no devices for it";
  EXPECT_EQ(registry.session("13999999997"), nullptr);
  EXPECT_EQ(figure("ravik_logins_unknown_phone_total") - before, 1);
  EXPECT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 4s)) << "the configured phone is polled";
}

TEST_F(UnitPort, APhoneWithoutDevicesIsCountedAndKeptByDefault) {
  start({});
  const double before = figure("ravik_logins_unknown_phone_total");
  RawConnection stranger(server->port(), "127.0.0.2");
  EXPECT_EQ(stranger.login("13999999998"), "OK");
  ASSERT_TRUE(waitUntil([&] { return registry.session("13999999998") != nullptr; }));
  EXPECT_EQ(figure("ravik_logins_unknown_phone_total") - before, 1);
}

void UnitPort::keptUnitLosesItsDevices(bool close) {
  services::UnitPortGuards g;
  g.closeUnknownPhones = close;
  start(std::move(g));
  auto unit = startUnit("127.0.0.2");
  ASSERT_TRUE(waitUntil([&] { return unit->requests() >= 1; }, 4s));
  const double unknownBefore = figure("ravik_logins_unknown_phone_total");

  configure("13900000000", true);
  if (close) {
    EXPECT_TRUE(waitUntil([&] { return registry.session(kPhone) == nullptr && !unit->loggedIn(); }, 4s))
        << "closed and out of the registry";
  } else {
    std::this_thread::sleep_for(300ms);  // a run under way ends
    const auto polled = unit->requests();
    std::this_thread::sleep_for(2500ms);  // more than two periods
    EXPECT_EQ(unit->requests(), polled) << "no longer polled";
    EXPECT_NE(registry.session(kPhone), nullptr) << "still registered";
  }
  EXPECT_EQ(figure("ravik_logins_unknown_phone_total"), unknownBefore);
}

TEST_F(UnitPort, AKeptUnitThatLosesItsDevicesStaysRegisteredUnpolledByDefault) { keptUnitLosesItsDevices(false); }
TEST_F(UnitPort, AKeptUnitThatLosesItsDevicesIsClosedWhenAskedTo) { keptUnitLosesItsDevices(true); }

}  // namespace unit_port
