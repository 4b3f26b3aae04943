// The unit port behind a real layer-4 balancer: HAProxy in TCP mode relays
// the units to the ravik process with the PROXY header (one listener sends
// v1, one v2), and ravik runs with server.proxyProtocol. Every unit dials
// the balancer from a loopback address of its own, so the balancer's
// connections all come from 127.0.0.1 while the header names the unit.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "driver_rig.h"
#include "metrics_page.h"
#include "haproxy.h"
#include "raw_connection.h"

namespace e2e_balancer {

using json = nlohmann::json;
using testsupport::RawConnection;
using testsupport::waitFor;
using namespace std::chrono_literals;

const std::string kRegisters = R"({"1":{"holding":{"0":[5,6]}}})";
const std::string kDocument = R"({"id":"drv","tables":[{"id":"tb","device":{"settings":{"interval":1},"tags":[
  {"id":"a","dataType":"Int16BE","area":3,"offset":0}]},
  "devices":[{"id":"b1","device":{"settings":{"phone":"13700000001","unit":1}}},
             {"id":"b2","device":{"settings":{"phone":"13700000002","unit":1}}},
             {"id":"b3","device":{"settings":{"phone":"13700000003","unit":1}}}]}]})";

class BehindHaProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::DriverRigOptions o;
    o.startDocument = kDocument;
    o.config.trace = false;
    o.config.metricsPort = testsupport::freePort();
    // The balancer is 127.0.0.1, outside the list: only the units' own
    // addresses are judged.
    o.config.serverExtra = "  proxyProtocol: true\n  allow: [127.0.0.2, 127.0.0.4]\n";
    opsPort = o.config.metricsPort;
    rig = std::make_unique<testsupport::DriverRig>(o);
    ASSERT_TRUE(rig->launch());
    ASSERT_TRUE(testsupport::waitForPort(opsPort, 5s));
    balancer = std::make_unique<testsupport::HaProxy>(rig->unitPort(),
                                                      std::vector<std::string>{"send-proxy", "send-proxy-v2"});
  }
  void TearDown() override {
    rig->stopUnits();
    balancer.reset();
    rig.reset();
  }

  std::string get(const std::string& path) const { return testsupport::pageOf(opsPort, path); }
  // One sample of /metrics, `name{labels}` as written; -1: not there.
  double sample(const std::string& series) const { return testsupport::metricsFigure(opsPort, series); }
  size_t logLines(const std::string& pattern) const { return testsupport::countMatches(rig->out(), pattern); }
  // A unit that dials listener `form` of the balancer from `source`.
  std::shared_ptr<unitsim::Unit> unit(const std::string& phone, const std::string& source, size_t form) {
    auto o = rig->unitOptions(phone, kRegisters);
    o.port = static_cast<uint16_t>(balancer->port(form));
    o.source = source;
    return rig->startUnit(o);
  }
  // phone -> the remote address /units shows for it.
  std::map<std::string, std::string> remotes() const {
    std::map<std::string, std::string> out;
    const json page = json::parse(get("/units"), nullptr, false);
    if (page.is_discarded()) return out;
    for (const auto& u : page["units"]) out[u["phone"].get<std::string>()] = u["remote"].get<std::string>();
    return out;
  }

  std::unique_ptr<testsupport::DriverRig> rig;
  std::unique_ptr<testsupport::HaProxy> balancer;
  int opsPort = 0;
};

TEST_F(BehindHaProxy, UnitsArePolledUnderTheirOwnAddressesAndTheAllowListJudgesThoseNotTheBalancer) {
  const double allowBefore = sample(R"(ravik_connections_refused_total{cause="allow"})");
  auto v1 = unit("13700000001", "127.0.0.2", 0);
  auto v2 = unit("13700000002", "127.0.0.4", 1);
  auto outsideV1 = unit("13700000003", "127.0.0.3", 0);
  auto outsideV2 = unit("13700000003", "127.0.0.3", 1);

  ASSERT_TRUE(waitFor([&] { return v1->requests() >= 2 && v2->requests() >= 2; }, 25s))
      << "logged in through the balancer and polled after the hold-off\n" << rig->out();
  EXPECT_TRUE(waitFor([&] { return !rig->payloads("data/default/tb/b1").empty(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return !rig->payloads("data/default/tb/b2").empty(); }, 10s));

  const auto seen = remotes();
  ASSERT_EQ(seen.size(), 2u) << get("/units");
  EXPECT_EQ(seen.at("13700000001").substr(0, 10), "127.0.0.2:") << "v1 header's source";
  EXPECT_EQ(seen.at("13700000002").substr(0, 10), "127.0.0.4:") << "v2 header's source";

  // 127.0.0.3 is outside the list through either form: no OK, counted,
  // logged with its own address (once in ten seconds).
  EXPECT_EQ(outsideV1->logins() + outsideV2->logins(), 0u);
  EXPECT_EQ(outsideV1->requests() + outsideV2->requests(), 0u);
  EXPECT_GE(sample(R"(ravik_connections_refused_total{cause="allow"})") - allowBefore, 2);
  EXPECT_EQ(logLines(R"(客户端：127\.0\.0\.3:\d+不在server\.allow允许的地址内)"), 1u) << rig->out();
  EXPECT_EQ(logLines(R"(客户端：127\.0\.0\.1:\d+不在server\.allow)"), 0u) << "the balancer is not judged";
  EXPECT_EQ(sample("ravik_logins_total"), 2);
}

TEST_F(BehindHaProxy, AConnectionThatBypassesTheBalancerIsRefusedForItsMissingHeader) {
  const double before = sample(R"(ravik_connections_refused_total{cause="proxy_header"})");
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.5"}) {
    RawConnection direct(rig->unitPort(), from);
    ASSERT_TRUE(direct.connected());
    EXPECT_EQ(direct.login("13700000001"), "") << from;
  }
  EXPECT_EQ(sample(R"(ravik_connections_refused_total{cause="proxy_header"})") - before, 3);
  // Logged with the connection's own address, once per address in ten seconds.
  EXPECT_TRUE(waitFor([&] { return logLines(R"(客户端：127\.0\.0\.2:\d+的PROXY协议头无效)") == 1; }, 3s))
      << rig->out();
  EXPECT_EQ(logLines(R"(客户端：127\.0\.0\.5:\d+的PROXY协议头无效)"), 1u);
  EXPECT_EQ(sample("ravik_logins_total"), 0);
}

}  // namespace e2e_balancer
