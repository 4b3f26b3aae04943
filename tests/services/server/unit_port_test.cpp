// The unit port's guards on real TCP: clients bound to their own loopback
// addresses (127.0.0.2, 127.0.0.3, …) dial the real listener; the figures
// are read from the process's registry, as /metrics would show them.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"
#include "raw_connection.h"
#include "services/grouping/builder.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/session/unit_registry.h"
#include "unit.h"

namespace unit_port {

using namespace std::chrono_literals;
using testsupport::RawConnection;

const std::string kPhone = "13800000077";

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 5s) {
  return testsupport::waitFor(ok, limit, 5ms);
}

double figure(const std::string& family, const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  return metrics::Metrics::get().value(family, labels);
}
double refused(const char* cause) { return figure("ravik_connections_refused_total", {{"cause", cause}}); }

// A listener and registry of the test's own; kPhone has one device polled
// every second, and an exchange times out after 300 ms.
class UnitPort : public ::testing::Test {
 protected:
  // `configured`: with the configuration in force from the start;
  // `proxyProtocol`: as behind a balancer.
  void start(services::UnitPortGuards guards, bool configured = true, bool proxyProtocol = false) {
    server = std::make_unique<services::UnitServer>(
        io, registry,
        services::UnitServerSettings{.port = 0, .loginTimeout = 3s, .holdOff = 0ms, .proxyProtocol = proxyProtocol},
        std::move(guards));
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
// ---- behind a balancer (server.proxyProtocol) --------------------------------

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 PROXY header from `a.b.c.d:port` (to 192.0.2.1:58588).
std::string v2Header(std::array<uint8_t, 4> a, uint16_t port) {
  std::string h = kV2Signature + std::string("\x21\x11\x00\x0c", 4);
  h.append(a.begin(), a.end());
  h += std::string("\xc0\x00\x02\x01", 4);
  h += static_cast<char>(port >> 8);
  h += static_cast<char>(port & 0xFF);
  h += std::string("\xe4\xdc", 2);
  return h;
}

// The remote address /units shows for `phone`; empty: not registered.
std::string remoteOf(services::UnitRegistry& registry, const std::string& phone) {
  const auto doc = nlohmann::json::parse(registry.unitsJson(phone), nullptr, false);
  if (!doc.contains("units") || doc["units"].empty()) return {};
  return doc["units"][0].value("remote", "");
}

TEST_F(UnitPort, BehindABalancerTheHeadersSourceIsTheUnitsAddress) {
  start({}, true, true);
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // each its own write, a pause between them
    const char* phone;
    std::string remote;  // the address the unit is registered with
  };
  const Case cases[] = {
      {"v1 with the phone in the same segment", {"PROXY TCP4 10.20.0.5 192.0.2.1 40001 58588\r\n13800000101"},
       "13800000101", "10.20.0.5:40001"},
      {"v1 then the phone", {"PROXY TCP6 2001:db8::7 2001:db8::1 40002 58588\r\n", "13800000102"}, "13800000102",
       "[2001:db8::7]:40002"},
      {"v1 split across reads", {"PROXY TCP4 10.20.", "0.6 192.0.2.1 40003 58588\r", "\n13800000103"}, "13800000103",
       "10.20.0.6:40003"},
      {"v2 then the phone", {v2Header({10, 20, 0, 7}, 40004), "13800000104"}, "13800000104", "10.20.0.7:40004"},
      {"v2 split inside its signature", {kV2Signature.substr(0, 5), v2Header({10, 20, 0, 8}, 40005).substr(5) + "13800000105"},
       "13800000105", "10.20.0.8:40005"},
      {"v1 UNKNOWN: the connection's own address", {"PROXY UNKNOWN\r\n13800000106"}, "13800000106", "127.0.0.3:"},
      {"v2 LOCAL: the connection's own address", {kV2Signature + std::string("\x20\x00\x00\x00", 4) + "13800000107"},
       "13800000107", "127.0.0.3:"},
  };
  std::vector<std::unique_ptr<RawConnection>> held;  // registered units keep their connections
  for (const Case& c : cases) {
    held.push_back(std::make_unique<RawConnection>(server->port(), "127.0.0.3"));
    RawConnection& conn = *held.back();
    for (size_t i = 0; i + 1 < c.sends.size(); ++i) {
      conn.send(c.sends[i]);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(conn.login(c.sends.back()), "OK") << c.name;
    ASSERT_TRUE(waitUntil([&] { return registry.session(c.phone) != nullptr; })) << c.name;
    const std::string remote = remoteOf(registry, c.phone);
    if (c.remote.back() == ':')
      EXPECT_EQ(remote.substr(0, c.remote.size()), c.remote) << c.name;
    else
      EXPECT_EQ(remote, c.remote) << c.name;
  }
}

TEST_F(UnitPort, BehindABalancerAConnectionWithoutAWholeHeaderNeverGetsOK) {
  start({}, true, true);
  const double before = refused("proxy_header");
  const double timeoutsBefore = figure("ravik_login_failures_total", {{"cause", "timeout"}});
  struct Case {
    const char* name;
    std::string sent;
    bool refusedForItsHeader;  // else: the login time-out ends it
  };
  const Case cases[] = {
      {"a bare phone", "13800000201", true},
      {"a phone that begins like the header", "PROXY13800000202", true},
      {"v1 with an address not of its protocol", "PROXY TCP4 2001:db8::7 192.0.2.1 1 2\r\n13800000203", true},
      {"v1 past 107 bytes", "PROXY TCP4 " + std::string(100, '1'), true},
      {"v2 with a bad signature", "\r\n\r\n\0\r\nQUIT\r" + std::string(16, '\0'), true},
      {"v2 declaring more than its bound", kV2Signature + std::string("\x21\x11\xff\xff", 4), true},
      {"a header that stops half way", "PROXY TCP4 10.20.0.5 ", false},
  };
  for (const Case& c : cases) {
    RawConnection conn(server->port(), "127.0.0.4");
    conn.send(c.sent);
    std::string answer;
    EXPECT_EQ(conn.receive(answer), 0) << c.name << ": closed without a word, got " << answer;
  }
  EXPECT_EQ(refused("proxy_header") - before, 6);
  EXPECT_EQ(figure("ravik_login_failures_total", {{"cause", "timeout"}}) - timeoutsBefore, 1);
  EXPECT_EQ(registry.connectionCount(), 0u);
}

TEST_F(UnitPort, BehindABalancerTheGuardsJudgeTheHeadersSourceNotTheBalancer) {
  services::UnitPortGuards g;
  g.connections.allow = *common::AddressRanges::parse({"10.30.0.0/24"});
  g.connections.balancers = *common::AddressRanges::parse({"127.0.0.5"});
  g.connections.loginRate = 0.05;
  g.connections.loginBurst = 2;
  start(std::move(g), true, true);
  const double allowBefore = refused("allow"), rateBefore = refused("rate");
  // The balancer (127.0.0.5) is not in the list; the units behind it are.
  auto through = [&](const std::string& source, const std::string& phone) {
    auto c = std::make_unique<RawConnection>(server->port(), "127.0.0.5");
    std::string answer = c->login("PROXY TCP4 " + source + " 192.0.2.1 40000 58588\r\n" + phone);
    return std::pair(answer, std::move(c));
  };
  auto [first, c1] = through("10.30.0.1", "13800000301");
  EXPECT_EQ(first, "OK");
  auto [outside, c2] = through("10.31.0.1", "13800000302");
  EXPECT_EQ(outside, "") << "outside the allow list";
  EXPECT_EQ(refused("allow") - allowBefore, 1);
  // Each unit's own login rate: the second address's burst is its own.
  auto [again, c3] = through("10.30.0.1", "13800000303");
  EXPECT_EQ(again, "OK");
  auto [third, c4] = through("10.30.0.1", "13800000304");
  EXPECT_EQ(third, "") << "past 10.30.0.1's burst of two";
  auto [other, c5] = through("10.30.0.2", "13800000305");
  EXPECT_EQ(other, "OK") << "another unit behind the same balancer";
  EXPECT_EQ(refused("rate") - rateBefore, 1);
  EXPECT_TRUE(waitUntil([&] { return registry.connectionCount() == 3; }));

  // A peer that is not a listed balancer: its header is not believed, even
  // for a unit address the list allows.
  RawConnection elsewhere(server->port(), "127.0.0.6");
  EXPECT_EQ(elsewhere.login("PROXY TCP4 10.30.0.3 192.0.2.1 40000 58588\r\n13800000306"), "");
  EXPECT_EQ(refused("allow") - allowBefore, 2);
  EXPECT_EQ(registry.connectionCount(), 3u);
}

TEST_F(UnitPort, WithoutTheSettingAHeaderIsJustTheLoginText) {
  start({});
  const std::string text = "PROXY TCP4 10.20.0.5 192.0.2.1 40001 58588\r\n";
  RawConnection conn(server->port(), "127.0.0.6");
  EXPECT_EQ(conn.login(text), "OK");
  ASSERT_TRUE(waitUntil([&] { return registry.session(text) != nullptr; }));
  EXPECT_EQ(remoteOf(registry, text).substr(0, 10), "127.0.0.6:");
}

}  // namespace unit_port
