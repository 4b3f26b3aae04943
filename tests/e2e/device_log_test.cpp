// The order of a device's lines on the broker, run after run, on every
// connector and with the buffer on disk: its failed blocks' lines in the
// order the blocks were read, then the point, then the success line. The
// device has a block whose answer cannot be decoded (an Int32BE one
// register long) and, after it, one the station refuses (126 registers,
// more than one read may ask for), so each run of it writes all four.
// (A tag the point leaves out has its line between the failed blocks' and
// the point, from the same list; no data type decodes to a value that is
// left out, so no run can show it from outside.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "driver_rig.h"
#include "metrics_page.h"
#include "mock_cluster.h"
#include "probe.h"
#include "rabbitmq.h"

using testsupport::waitFor;
using namespace std::chrono_literals;

namespace e2e_device_log {

const std::string kPhone = "13700000001";
constexpr size_t kRuns = 8;

const std::string kDocument =
    R"({"id":"drv","tables":[{"id":"t","device":{"settings":{"interval":1},"tags":[)"
    R"({"id":"ok","dataType":"Int16BE","area":3,"offset":0},)"
    R"({"id":"short","dataType":"Int32BE","area":3,"offset":1,"length":1},)"
    R"({"id":"long","dataType":"String","area":3,"offset":10,"length":126}]},)"
    R"("devices":[{"id":"d","device":{"settings":{"phone":"13700000001","unit":1}}}]}]})";
const std::string kRegisters = R"({"1":{"holding":{"0":[42,7]}}})";
// C: the block that cannot be decoded, X: the refused block, P: the point,
// S: the success line.
const std::string kRun = "CXPS";

// What each message of the device is, by its topic (any separator) and text.
char kindOf(std::string topic, const std::string& payload) {
  for (char& c : topic)
    if (c == '.') c = '/';
  if (topic.starts_with("data/default/t/d")) return 'P';
  if (topic.starts_with("logs/default/error/t/d")) return payload.find("读取结果转换失败") != std::string::npos ? 'C' : 'X';
  if (topic.starts_with("logs/default/info//d")) return 'S';
  return '?';
}

// The kinds in arrival order; the runs seen whole from the first failed
// block on (the first run may have begun before the subscriber listened).
std::string fromFirstRun(const std::string& kinds) {
  const auto at = kinds.find('C');
  return at == std::string::npos ? "" : kinds.substr(at);
}

::testing::AssertionResult runsInOrder(const std::string& kinds, const std::string& run, size_t runs) {
  const std::string seen = fromFirstRun(kinds);
  std::string want;
  for (size_t i = 0; i < runs; ++i) want += run;
  if (seen.compare(0, want.size(), want) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "kinds in arrival order: " << kinds << ", want " << runs << " times "
                                       << run;
}

// Kinds of the MQTT subscriber's lines ("topic payload"), in arrival order.
std::string kindsOfLines(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find("/d ") != std::string::npos) out += kindOf(line.substr(0, space), line.substr(space + 1));
  }
  return out;
}

testsupport::DriverRigOptions options(const std::string& mqExtra) {
  testsupport::DriverRigOptions o;
  o.startDocument = kDocument;
  o.config.mqExtra = mqExtra;
  return o;
}

void expectOrderOnMqtt(const std::string& mqExtra) {
  testsupport::DriverRig rig(options(mqExtra));
  ASSERT_TRUE(rig.launch());
  rig.startUnit(kPhone, kRegisters);
  ASSERT_TRUE(waitFor([&] { return fromFirstRun(kindsOfLines(rig.messages())).size() >= kRun.size() * kRuns; }, 40s))
      << rig.messages();
  EXPECT_TRUE(runsInOrder(kindsOfLines(rig.messages()), kRun, kRuns)) << rig.messages();
}

TEST(DeviceLogOrder, MqttWithTheBufferInMemory) { expectOrderOnMqtt(""); }

TEST(DeviceLogOrder, MqttWithTheBufferOnDisk) {
  testsupport::TempDir kept;
  expectOrderOnMqtt(fmt::format("  buffer:\n    dir: {}\n", kept.file("queue")));
}

TEST(DeviceLogOrder, RabbitWithPublisherConfirms) {
  auto& broker = testsupport::RabbitMQServer::shared();
  const std::string queue = "log-order";
  {
    rabbittest::Probe setup(broker.host(), broker.port());
    setup.declareExchangeWithQueue("ravik-order", queue, "#");
  }
  auto o = options(fmt::format(
      "  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: {}\n    username: guest\n    password: guest\n"
      "    exchange: ravik-order\n  acknowledged: true\n",
      broker.port()));
  o.subscribe = false;
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  rig.startUnit(kPhone, kRegisters);
  rabbittest::Probe probe(broker.host(), broker.port());
  std::string kinds;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (fromFirstRun(kinds).size() < 4 * kRuns && std::chrono::steady_clock::now() < until)
    if (auto m = probe.get(queue, 500ms)) kinds += kindOf(m->routingKey, m->body);
  EXPECT_TRUE(runsInOrder(kinds, kRun, kRuns)) << rig.out();
}

// Kafka orders messages within a partition only, and points and device-log
// lines are topics of their own: the lines' order is checked on the one
// partition of "logs", and every run's point on "data".
TEST(DeviceLogOrder, KafkaLinesOfEveryRunInOrder) {
  kafkatest::MockCluster cluster;
  cluster.createTopic("data", 1);
  cluster.createTopic("logs", 1);
  auto o = options(fmt::format("  type: kafka\n  kafka:\n    brokers: {}\n", cluster.bootstraps()));
  o.subscribe = false;
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  rig.startUnit(kPhone, kRegisters);
  auto kindsOn = [&](const std::string& topic) {
    std::string kinds;
    for (const auto& r : kafkatest::readTopic(cluster.bootstraps(), topic, 1, 1000000, 1s))
      kinds += kindOf(topic + "/" + r.key, r.value);
    return kinds;
  };
  std::string lines;
  ASSERT_TRUE(waitFor([&] { return fromFirstRun(lines = kindsOn("logs")).size() >= 3 * kRuns; }, 40s, 1s))
      << lines << rig.out();
  EXPECT_TRUE(runsInOrder(lines, "CXS", kRuns));
  EXPECT_GE(kindsOn("data").size(), kRuns);
}

}  // namespace e2e_device_log

namespace e2e_device_log {

// A device whose every block fails, read after one that went well on the
// same unit: its debug record shows no device (the reading's room is the
// one the device before was read into).
TEST(DebugRecord, ADeviceWhoseEveryBlockFailsShowsNoOtherDevice) {
  testsupport::DriverRigOptions o;
  o.startDocument =
      R"({"id":"drv","tables":[{"id":"t","device":{"settings":{"interval":1}},"devices":[)"
      R"({"id":"first-dev","device":{"settings":{"phone":"13700000002","unit":1},)"
      R"("tags":[{"id":"ok","dataType":"Int16BE","area":3,"offset":0}]}},)"
      R"({"id":"all-fail","device":{"settings":{"phone":"13700000002","unit":1},)"
      R"("tags":[{"id":"long","dataType":"String","area":3,"offset":10,"length":126}]}}]}]})";
  o.config.logLevel = 5;
  o.subscribe = false;
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  rig.startUnit("13700000002", kRegisters);
  const std::string key = "设备:all-fail 读取数据点结果:";
  ASSERT_TRUE(waitFor([&] { return rig.out().find(key) != std::string::npos; }, 30s)) << rig.out();
  const std::string out = rig.out();
  auto recordOf = [&](const std::string& prefix) {
    const auto at = out.find(prefix);
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  // The record names the device it read...
  const std::string first = recordOf("设备:first-dev 读取数据点结果:");
  EXPECT_NE(first.find("读取数据点结果:{first-dev "), std::string::npos) << first;
  // ...and none when no block could be read.
  const std::string record = recordOf(key);
  EXPECT_NE(record.find("读取数据点结果:{ "), std::string::npos) << record;
  EXPECT_EQ(record.find("first-dev"), std::string::npos) << record;
}

}  // namespace e2e_device_log

namespace e2e_device_log {

// A poll interval the clock cannot count (past 2^63 ns): the unit is not
// polled (a timer that overflowed fired run after run), the failure to add
// its job is written, and the connection stays registered.
TEST(PollPeriod, AnIntervalPastTheClockIsNotPolledAndSaysSo) {
  testsupport::DriverRigOptions o;
  o.startDocument =
      R"({"id":"drv","tables":[{"id":"t","device":{"settings":{"interval":9223372037}},"devices":[)"
      R"({"id":"far","device":{"settings":{"phone":"13700000003","unit":1},)"
      R"("tags":[{"id":"ok","dataType":"Int16BE","area":3,"offset":0}]}}]}]})";
  o.config.metricsPort = testsupport::freePort();
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  rig.startUnit("13700000003", kRegisters);
  const std::string failure = R"(failed to parse duration @every 9223372037s: time: invalid duration "9223372037s")";
  ASSERT_TRUE(waitFor([&] { return !rig.logMessages("logs/default/error/t/far").empty(); }, 30s)) << rig.out();
  EXPECT_EQ(rig.logMessages("logs/default/error/t/far"), std::vector<std::string>{"定时任务失败:" + failure});
  // The process log's record, in its JSON form.
  const std::string record = nlohmann::json("手机号：13700000003下的设备启动定时任务失败:" + failure).dump();
  EXPECT_NE(rig.out().find(record.substr(0, record.size() - 1)), std::string::npos) << rig.out();
  EXPECT_EQ(testsupport::metricsFigure(o.config.metricsPort, "ravik_units_connected"), 1);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(rig.frames().find("13700000003 rx "), std::string::npos) << rig.frames();
}

}  // namespace e2e_device_log
