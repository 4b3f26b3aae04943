// Two or three drivers in one process, each a member of one cluster on a
// real mosquitto, each with its own unit port: a unit that logs in on one
// and then on another is retired where it was, and a command reaching any
// member is carried out once, by the member that holds the unit, whose
// answer comes back unchanged.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "metrics/metrics.h"
#include "mosquitto.h"
#include "null_app.h"
#include "process.h"
#include "services/driver_console.h"
#include "services/ravik_driver.h"
#include "unit.h"

namespace driver_cluster {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kPhone = "13800000101";
const std::string kAway = "13800000102";  // configured, never logs in

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  return testsupport::waitFor(ok, limit, 10ms);
}

// The device-log lines a driver writes, as "level table/device message".
class RecordingApp final : public testsupport::NullApp {
 public:
  void LogDebug(const std::string& t, const std::string& d, const driver::Value& m) override { add("debug", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const driver::Value& m) override { add("error", t, d, m); }
  void LogInfo(const std::string& t, const std::string& d, const driver::Value& m) override { add("info", t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const driver::Value& m) override { add("warn", t, d, m); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines of commands (poll lines left out).
  std::vector<std::string> commandLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find("指令") != std::string::npos || l.find("写入") != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  void add(const char* level, const std::string& t, const std::string& d, const driver::Value& m) {
    std::lock_guard lock(mu_);
    lines_.push_back(fmt::format("{} {}/{} {}", level, t, d, m.is_string() ? m.get<std::string>() : m.dump()));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Device "d" of table "T" on kPhone and "far" on kAway, one holding
// register each, polled every second.
const std::string kDocument =
    R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[{"id":"a","dataType":"UInt16BE","area":3,"offset":0}]},)"
    R"("devices":[{"id":"d","device":{"settings":{"phone":")" + kPhone + R"(","unit":1}}},)"
    R"({"id":"far","device":{"settings":{"phone":")" + kAway + R"(","unit":1}}}]}]})";

entity::Command writeCommand(const std::string& device, const std::string& type, int offset, json value) {
  json ops = json::array({{{"area", "register"}, {"dataType", type}, {"offset", offset}, {"Value", value}}});
  const std::string text = json{{"id", "c1"}, {"name", "write"}, {"ops", ops}, {"params", json::object()}}.dump();
  return entity::Command{"T", device, "sn-1", entity::Bytes(text.begin(), text.end())};
}

testsupport::Mosquitto& broker() {
  static auto* b = new testsupport::Mosquitto();  // for the whole program
  return *b;
}

struct Member {
  RecordingApp app;
  std::unique_ptr<services::RavikDriver> driver;

  cluster::Cluster& cluster() { return *driver->Cluster(); }
  uint16_t port() const { return driver->Server.port(); }
  bool holds(const std::string& phone) const { return driver->Registry->session(phone) != nullptr; }
  common::Result<driver::Value> run(const entity::Command& cmd) {
    auto [ctx, cancel] = common::Context::background().withTimeout(8s);
    auto done = driver->Run(ctx, app, cmd);
    cancel();
    return done;
  }
};

class DriverCluster : public ::testing::Test {
 protected:
  // A member named `instance` of this test's cluster, joined and started
  // with kDocument.
  // `keepAndCloseUnknown`: reconfigurations keep the units, and a unit left
  // without devices is closed (server.reconfigure keep, server.unknownPhone close).
  std::unique_ptr<Member> join(const std::string& instance, bool keepAndCloseUnknown = false) {
    services::RavikDriver::Settings s;
    if (keepAndCloseUnknown) {
      s.reconfigure = driver::Reconfigure::Keep;
      s.guards.closeUnknownPhones = true;
    }
    s.ioThreads = 1;
    s.link = modbus::LinkPolicy{.Timeout = 1s, .QuietGuard = 0ms, .Trace = nullptr};
    s.server = services::UnitServerSettings{.port = 0, .loginTimeout = 3s, .holdOff = 0ms};
    s.cluster = cluster::Settings{.enable = true,
                                  .name = clusterName,
                                  .instance = instance,
                                  .topicPrefix = "ravik-cluster",
                                  .secret = "the-fleet's-key",
                                  .heartbeat = 200ms,
                                  .memberTimeout = 1000ms,
                                  .forwardTimeout = 4000ms};
    s.mq.Type = "mqtt";
    s.mq.MQTT.Host = broker().host();
    s.mq.MQTT.Port = broker().port();
    s.mq.MQTT.Username = "";
    auto m = std::make_unique<Member>();
    m->driver = std::make_unique<services::RavikDriver>(std::move(s));
    auto joined = m->driver->JoinCluster();
    EXPECT_TRUE(joined) << joined.error().text();
    if (!joined) return nullptr;
    auto started = m->driver->Start(common::Context::background(), m->app, kDocument);
    EXPECT_TRUE(started) << started.error().text();
    return m;
  }

  // A unit with kPhone logging in on `member`'s port, once.
  std::shared_ptr<unitsim::Unit> unitOn(const Member& member) {
    unitsim::UnitOptions o;
    o.port = member.port();
    o.phone = kPhone;
    o.registers = *unitsim::RegisterMap::fromJson(R"({"1":{"holding":{"0":[7]}}})");
    auto unit = std::make_shared<unitsim::Unit>(unitIo.get_executor(), o);
    unit->start();
    units.push_back(unit);
    return unit;
  }

  void SetUp() override {
    static std::atomic<int> n{0};
    clusterName = fmt::format("driver-cluster-{}-{}", ::getpid(), n++);
    unitThread = std::thread([this] { unitIo.run(); });
  }
  void TearDown() override {
    for (auto& u : units) u->stop();
    members.clear();
    unitWork.reset();
    unitIo.stop();
    if (unitThread.joinable()) unitThread.join();
  }

  std::string clusterName;
  std::vector<std::unique_ptr<Member>> members;  // declared before the units' io: ended first
  asio::io_context unitIo;
  asio::executor_work_guard<asio::io_context::executor_type> unitWork{unitIo.get_executor()};
  std::thread unitThread;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
};

bool ownedBy(cluster::Cluster& c, const std::string& phone, const std::string& instance) {
  auto owner = c.ownerOf(phone);
  return owner && owner->instance == instance;
}

uint16_t holding(unitsim::Unit& unit, uint16_t address) {
  auto map = unit.registers();
  const auto& h = map.station(1).holding;
  auto it = h.find(address);
  return it == h.end() ? 0 : it->second;
}

TEST_F(DriverCluster, AUnitThatMovesIsRetiredWhereItWasAndCommandedWhereItIs) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));

  auto first = unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return a.holds(kPhone) && ownedBy(b.cluster(), kPhone, "a"); }));

  // The unit logs in again on b: a closes its connection and lets it go.
  auto second = unitOn(b);
  ASSERT_TRUE(waitUntil([&] { return b.holds(kPhone) && !a.holds(kPhone); }));
  EXPECT_TRUE(waitUntil([&] { return !first->running(); })) << "a closed the stale connection";
  EXPECT_TRUE(ownedBy(a.cluster(), kPhone, "b"));
  EXPECT_EQ(a.cluster().figures().retired, 1u);
  EXPECT_EQ(b.cluster().figures().retired, 0u);

  // A command reaching a is carried out on b, on the connection b holds,
  // and its device-log lines are b's alone.
  a.app.clear();
  b.app.clear();
  auto done = a.run(writeCommand("d", "UInt16BE", 5, 321));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(holding(*second, 5), 321);
  EXPECT_EQ(holding(*first, 5), 0);
  EXPECT_TRUE(a.app.commandLines().empty()) << fmt::format("{}", fmt::join(a.app.commandLines(), "\n"));
  const auto bLines = b.app.commandLines();
  ASSERT_FALSE(bLines.empty());
  EXPECT_TRUE(bLines.front().starts_with("info T/d 指令自动化处理开始:")) << bLines.front();
  EXPECT_TRUE(bLines.back().starts_with("info T/d registerWriteMultipleRegisters写入指令成功:")) << bLines.back();

  // A command the owner refuses: its text, unchanged, and again no line on a.
  a.app.clear();
  b.app.clear();
  const auto refusedThere = a.run(writeCommand("d", "NoSuchType", 5, 1));
  ASSERT_FALSE(refusedThere);
  const auto bRefusal = b.app.commandLines();
  auto refusedHere = b.run(writeCommand("d", "NoSuchType", 5, 1));
  ASSERT_FALSE(refusedHere);
  EXPECT_EQ(refusedThere.error().text(), refusedHere.error().text());
  EXPECT_TRUE(a.app.commandLines().empty());
  ASSERT_FALSE(bRefusal.empty());
  EXPECT_EQ(bRefusal.back(), "error T/d 指令执行失败:" + refusedHere.error().text());
  EXPECT_EQ(a.cluster().figures().forwarded, 2u);
  EXPECT_EQ(b.cluster().figures().carriedOut, 2u);

  // And back to a: the later registration wins again, whichever member it is on.
  auto third = unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return a.holds(kPhone) && !b.holds(kPhone); }));
  EXPECT_TRUE(waitUntil([&] { return !second->running(); }));
  EXPECT_TRUE(waitUntil([&] { return ownedBy(b.cluster(), kPhone, "a"); }));
  done = b.run(writeCommand("d", "UInt16BE", 6, 654));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(holding(*third, 6), 654);
  EXPECT_EQ(holding(*second, 6), 0);
}

// Nobody holds the unit: the text of a single process, at once, with its
// device-log line where the command arrived; nothing is forwarded.
TEST_F(DriverCluster, NoMemberHoldsTheUnitTheSingleProcessTextFromWhereTheCommandArrived) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));
  (void)b;
  auto done = a.run(writeCommand("far", "UInt16BE", 1, 2));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "写入指令时未找到手机号" + kAway + "对应的连接！");
  const auto lines = a.app.commandLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error T/far 指令执行失败:写入指令时未找到手机号" + kAway + "对应的连接！");
  EXPECT_EQ(a.cluster().figures().forwarded + a.cluster().figures().forwardFailed, 0u);
}

// A member that joins after the unit registered asks the others what they
// hold, and forwards to the holder from its first command.
TEST_F(DriverCluster, AMemberThatJoinsLateLearnsWhoHoldsTheUnit) {
  auto& a = *members.emplace_back(join("a"));
  auto unit = unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return a.holds(kPhone); }));

  auto& late = *members.emplace_back(join("late"));
  ASSERT_TRUE(waitUntil([&] { return ownedBy(late.cluster(), kPhone, "a"); }));
  auto done = late.run(writeCommand("d", "UInt16BE", 3, 33));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(holding(*unit, 3), 33);

  // Both members list each other, with the units each holds and the same
  // start document.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : late.cluster().members())
      if (m.instance == "a" && m.units == 1) return true;
    return false;
  }));
  const auto seen = late.cluster().members();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].documentDigest, seen[1].documentDigest);
  EXPECT_EQ(seen[0].documentDigest, services::documentDigest(kDocument));
}

// A reconfiguration that closes the units drops their registrations: the
// other members forget the owner until the unit logs in again.
TEST_F(DriverCluster, UnitsClosedByAReconfigurationAreDroppedInEveryMembersTable) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));
  unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return ownedBy(b.cluster(), kPhone, "a"); }));
  ASSERT_TRUE(a.driver->Start(common::Context::background(), a.app, kDocument));
  EXPECT_FALSE(a.holds(kPhone));
  EXPECT_TRUE(waitUntil([&] { return !b.cluster().ownerOf(kPhone); }));
  // And a command arriving on b gets the single process's text from b.
  auto done = b.run(writeCommand("d", "UInt16BE", 1, 2));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "写入指令时未找到手机号" + kPhone + "对应的连接！");
}

// A retirement names the registration it retires: one made here since (a
// later login of the unit on this member) is kept.
TEST_F(DriverCluster, ARetirementOfAnEarlierRegistrationLeavesTheLaterOne) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));
  auto unit = unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return ownedBy(b.cluster(), kPhone, "a"); }));
  const auto held = a.driver->Registry->heldPhones();
  ASSERT_EQ(held.size(), 1u);
  const uint64_t epoch = held[0].second;
  EXPECT_EQ(a.cluster().ownerOf(kPhone)->epoch, epoch);

  EXPECT_FALSE(a.driver->Registry->retireRegistration(kPhone, epoch - 1));
  EXPECT_TRUE(a.holds(kPhone));
  EXPECT_TRUE(unit->running());
  EXPECT_TRUE(a.driver->Registry->retireRegistration(kPhone, epoch));
  EXPECT_FALSE(a.holds(kPhone));
  EXPECT_TRUE(waitUntil([&] { return !unit->running(); }));
  // Dropped, and so announced: b forgets the owner.
  EXPECT_TRUE(waitUntil([&] { return !b.cluster().ownerOf(kPhone); }));
}

// The console's members list: this instance first, each member's units,
// its document (shortened) and whether it differs from this one's.
TEST_F(DriverCluster, TheConsoleListsTheMembersThisOneFirst) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));
  unitOn(a);
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : b.cluster().members())
      if (m.instance == "a" && m.units == 1) return true;
    return false;
  }));
  services::DriverConsole console(b.driver->Registry, &b.cluster(), clusterName);
  const auto text = console.clusterMembers();
  ASSERT_TRUE(text);
  const json doc = json::parse(*text);
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["cluster"], clusterName);
  EXPECT_EQ(doc["instance"], "b");
  ASSERT_EQ(doc["members"].size(), 2u) << *text;
  const json& self = doc["members"][0];
  const json& other = doc["members"][1];
  EXPECT_EQ(self["instance"], "b");
  EXPECT_EQ(self["self"], true);
  EXPECT_EQ(self["units"], 0);
  EXPECT_EQ(other["instance"], "a");
  EXPECT_EQ(other["units"], 1);
  EXPECT_EQ(other["generation"], 1);
  EXPECT_EQ(other["digest"], services::documentDigest(kDocument).substr(0, 12));
  EXPECT_EQ(other["documentDiffers"], false);
  EXPECT_GT(other["lastHeartbeatMs"].get<int64_t>(), 0);

  // A member given another document is shown as differing.
  const std::string changed = json::parse(kDocument).dump(2);
  ASSERT_TRUE(a.driver->Start(common::Context::background(), a.app, changed));
  EXPECT_TRUE(waitUntil([&] {
    const json now = json::parse(*console.clusterMembers());
    return now["members"][1]["documentDiffers"] == true && now["members"][1]["generation"] == 2;
  }));

  // A single process has no members list.
  EXPECT_FALSE(services::DriverConsole(b.driver->Registry).clusterMembers());
}

// A kept unit whose phone a new document leaves without devices is closed
// as unknown (server.unknownPhone close), and that drop is announced too.
TEST_F(DriverCluster, AUnitClosedAsUnknownIsDroppedInEveryMembersTable) {
  auto& a = *members.emplace_back(join("a", true));
  auto& b = *members.emplace_back(join("b"));
  auto unit = unitOn(a);
  ASSERT_TRUE(waitUntil([&] { return ownedBy(b.cluster(), kPhone, "a"); }));
  const std::string without = R"({"tables":[{"id":"T","device":{"settings":{"interval":1},"tags":[{"id":"a","dataType":"UInt16BE","area":3,"offset":0}]},)"
                              R"("devices":[{"id":"far","device":{"settings":{"phone":")" + kAway + R"(","unit":1}}}]}]})";
  ASSERT_TRUE(a.driver->Start(common::Context::background(), a.app, without));
  EXPECT_FALSE(a.holds(kPhone));
  EXPECT_TRUE(waitUntil([&] { return !unit->running(); }));
  EXPECT_TRUE(waitUntil([&] { return !b.cluster().ownerOf(kPhone); }));
}

// /metrics names the cluster and this instance and lists the members.
TEST_F(DriverCluster, MetricsSayWhichInstanceThisIsAndListTheMembers) {
  auto& a = *members.emplace_back(join("a"));
  auto& b = *members.emplace_back(join("b"));
  unitOn(b);
  ASSERT_TRUE(waitUntil([&] { return ownedBy(a.cluster(), kPhone, "b"); }));
  // The figures are b's: it joined last.
  auto& figures = metrics::Metrics::get();
  EXPECT_EQ(figures.value("ravik_cluster_info", {{"cluster", clusterName}, {"instance", "b"}}), 1);
  EXPECT_TRUE(waitUntil([&] { return figures.value("ravik_cluster_member_units", {{"instance", "b"}}) == 1; }));
  EXPECT_EQ(figures.value("ravik_cluster_member_units", {{"instance", "a"}}), 0);
  EXPECT_EQ(figures.value("ravik_cluster_member_document_generation", {{"instance", "a"}}), 1);
  EXPECT_EQ(figures.value("ravik_cluster_member_document_differs", {{"instance", "a"}}), 0);
  const std::string text = figures.render();
  EXPECT_NE(text.find("ravik_cluster_messages_rejected_total{cause=\"key\"} 0"), std::string::npos) << text;
  members.clear();
  EXPECT_EQ(metrics::Metrics::get().render().find("ravik_cluster"), std::string::npos)
      << "no cluster series without a cluster";
}

}  // namespace driver_cluster
