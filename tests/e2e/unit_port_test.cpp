// The unit port's guards in the built ravik process. Every client dials in
// from a loopback address of its own (127.0.0.2, 127.0.0.3, …), so the
// driver sees distinct sources as it would in the field. One driver guards
// with an allow list and a login rate (and replaces a registered connection
// on a later login, the default); a second one keeps a live connection.
// The cases of each run in order on their driver.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "driver_rig.h"
#include "metrics_page.h"
#include "raw_connection.h"

namespace e2e_unit_port {

using json = nlohmann::json;
using testsupport::RawConnection;
using testsupport::waitFor;
using namespace std::chrono_literals;

const std::string kFirst = "13600000001";   // polled; taken over from another address
const std::string kSecond = "13600000002";  // logs in beside a flood
const std::string kRegisters = R"({"1":{"holding":{"0":[5,6]}}})";

const std::string kDocument = R"({"id":"drv","tables":[{"id":"tg","device":{"settings":{"interval":1},"tags":[
  {"id":"a","dataType":"Int16BE","area":3,"offset":0},{"id":"b","dataType":"Int16BE","area":3,"offset":1}]},
  "devices":[{"id":"g1","device":{"settings":{"phone":"13600000001","unit":1}}},
             {"id":"g2","device":{"settings":{"phone":"13600000002","unit":1}}}]}]})";

struct Driver {
  explicit Driver(testsupport::DriverRigOptions o) : rig(o), opsPort(o.config.metricsPort) {}
  testsupport::DriverRig rig;
  int opsPort;

  std::string get(const std::string& path) const { return testsupport::pageOf(opsPort, path); }
  // One sample of /metrics, `name{labels}` as written; -1: not there.
  double sample(const std::string& series) const { return testsupport::metricsFigure(opsPort, series); }
  size_t logLines(const std::string& pattern) const { return testsupport::countMatches(rig.out(), pattern); }
  std::shared_ptr<unitsim::Unit> unit(const std::string& phone, const std::string& source) {
    auto o = rig.unitOptions(phone, kRegisters);
    o.source = source;
    return rig.startUnit(o);
  }
};

std::unique_ptr<Driver> launch(const std::string& serverLines) {
  testsupport::DriverRigOptions o;
  o.startDocument = kDocument;
  o.config.trace = false;
  o.config.metricsPort = testsupport::freePort();
  o.config.serverExtra = serverLines;
  auto d = std::make_unique<Driver>(o);
  EXPECT_TRUE(d->rig.launch());
  EXPECT_TRUE(testsupport::waitForPort(d->opsPort, 5s));
  return d;
}

// ---- allow list, login rate, take-over by replacement ------------------------

std::unique_ptr<Driver> guarded;

class GuardedPort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 127.0.0.2 to .5 may log in; three logins at once per address, then
    // one every 20 s (nothing refills while the cases run).
    guarded = launch("  allow: [127.0.0.2/31, \"127.0.0.4/31\"]\n  loginRate: 0.05\n  loginBurst: 3\n");
  }
  static void TearDownTestSuite() { guarded.reset(); }
};

TEST_F(GuardedPort, ALoginFromOutsideTheAllowListNeverGetsOK) {
  // The rig's wait for the unit port dialled from 127.0.0.1: refused too.
  const double before = guarded->sample(R"(ravik_connections_refused_total{cause="allow"})");
  for (const char* outside : {"127.0.0.1", "127.0.0.7", "127.0.0.6", "127.0.0.6", "127.0.0.6"}) {
    RawConnection c(guarded->rig.unitPort(), outside);
    ASSERT_TRUE(c.connected()) << outside;
    EXPECT_EQ(c.login(kFirst), "") << outside;
  }
  EXPECT_EQ(guarded->sample(R"(ravik_connections_refused_total{cause="allow"})") - before, 5);
  // One line per address in ten seconds, however often it tries.
  EXPECT_TRUE(waitFor([] { return guarded->logLines(R"(客户端：127\.0\.0\.7:\d+不在server\.allow)") == 1; }, 3s));
  EXPECT_EQ(guarded->logLines(R"(客户端：127\.0\.0\.6:\d+不在server\.allow)"), 1u);
  EXPECT_EQ(guarded->sample("ravik_logins_total"), 0) << "none of them logged in";
}

TEST_F(GuardedPort, AFloodFromOneAddressIsCutAtItsBoundWhileAnotherAddressLogsInAndIsPolled) {
  std::vector<std::unique_ptr<RawConnection>> flood;
  size_t ok = 0;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<RawConnection>(guarded->rig.unitPort(), "127.0.0.4"));
    if (flood.back()->login("13600000099") == "OK") ++ok;
  }
  EXPECT_EQ(ok, 3u) << "the burst";
  EXPECT_EQ(guarded->sample(R"(ravik_connections_refused_total{cause="rate"})"), 9);
  EXPECT_EQ(guarded->logLines(R"(客户端：127\.0\.0\.4:\d+登录过于频繁)"), 1u);

  auto beside = guarded->unit(kSecond, "127.0.0.5");
  EXPECT_TRUE(waitFor([&] { return beside->requests() >= 2; }, 20s)) << "registered after the hold-off, then polled";
  EXPECT_TRUE(waitFor([] { return !guarded->rig.payloads("data/default/tg/g2").empty(); }, 10s));
}

TEST_F(GuardedPort, ALoginFromAnotherAddressTakesOverAndIsLoggedWithBothAddressesAndCounted) {
  auto first = guarded->unit(kFirst, "127.0.0.2");
  ASSERT_TRUE(waitFor([&] { return first->requests() >= 1; }, 20s));
  auto second = guarded->unit(kFirst, "127.0.0.3");
  ASSERT_TRUE(waitFor([&] { return second->requests() >= 1; }, 20s)) << "the new connection is polled";
  const uint64_t before = first->requests();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(first->requests(), before) << "the replaced connection is not polled any more";

  // At warn level, with both addresses.
  EXPECT_EQ(guarded->logLines(
                R"("level":"WARN"[^\n]*手机号\[13600000001\]的连接被来自127\.0\.0\.3:\d+的登录接管，原连接来自127\.0\.0\.2:\d+)"),
            1u)
      << guarded->rig.out();
  EXPECT_EQ(guarded->sample("ravik_takeovers_total"), 1);
  const json page = json::parse(guarded->get("/console/unit?phone=" + kFirst));
  EXPECT_EQ(page["takeovers"]["count"], 1);
  ASSERT_EQ(page["takeovers"]["recent"].size(), 1u);
  EXPECT_EQ(page["takeovers"]["recent"][0]["from"].get<std::string>().substr(0, 10), "127.0.0.2:");
  EXPECT_EQ(page["takeovers"]["recent"][0]["to"].get<std::string>().substr(0, 10), "127.0.0.3:");
}

// ---- keepLive ------------------------------------------------------------------

std::unique_ptr<Driver> keeping;

class KeepLivePort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keeping = launch("  takeover: keepLive\n"); }
  static void TearDownTestSuite() { keeping.reset(); }
};

TEST_F(KeepLivePort, ASecondLoginForALiveUnitGetsNoOKAndTheUnitIsStillPolledOnItsFirstConnection) {
  auto unit = keeping->unit(kFirst, "127.0.0.2");
  ASSERT_TRUE(waitFor([&] { return unit->requests() >= 2; }, 20s));

  RawConnection intruder(keeping->rig.unitPort(), "127.0.0.3");
  EXPECT_EQ(intruder.login(kFirst), "") << "closed without OK";
  EXPECT_EQ(keeping->sample("ravik_takeovers_refused_total"), 1);
  EXPECT_EQ(keeping->logLines(R"(手机号\[13600000001\]已有正常通信的连接\(127\.0\.0\.2:\d+\)，拒绝来自127\.0\.0\.3:\d+的登录)"), 1u)
      << keeping->rig.out();

  const uint64_t polled = unit->requests();
  EXPECT_TRUE(waitFor([&] { return unit->requests() >= polled + 3; }, 10s)) << "still polled";
  EXPECT_EQ(unit->logins(), 1u);
  const json units = json::parse(keeping->get("/units"));
  ASSERT_EQ(units["units"].size(), 1u);
  EXPECT_EQ(units["units"][0]["remote"].get<std::string>().substr(0, 10), "127.0.0.2:");
  EXPECT_EQ(keeping->sample("ravik_takeovers_total"), 0);
}

}  // namespace e2e_unit_port
