// The built ravik process through a broker outage: units polled every
// second, the broker stopped for 20 s and started again on the same port.
// What the driver could not send meanwhile is kept and sent once the broker
// is back, so every device's points cover the outage, in the order they
// were taken, with the times they were taken at.
//
// The driver reaches the broker through a relay that is cut with the
// broker's stop and restored only once the after-outage subscriber listens,
// so that no replayed message can reach the broker before someone reads it.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "driver_rig.h"
#include "metrics_page.h"
#include "mock_cluster.h"
#include "probe.h"
#include "proxy.h"
#include "rabbitmq.h"

using testsupport::Process;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace e2e_store_forward {

constexpr int kUnits = 2;
constexpr int kStations = 2;
constexpr auto kOutage = 20s;

std::string deviceOf(int unit, int station) { return fmt::format("u{}s{}", unit, station); }
std::string phoneOf(int unit) { return fmt::format("1380000{:04}", unit); }

std::string startDocument() {
  std::string devices;
  for (int u = 0; u < kUnits; ++u)
    for (int s = 1; s <= kStations; ++s) {
      if (!devices.empty()) devices += ",";
      devices += fmt::format(
          R"({{"id":"{}","device":{{"settings":{{"phone":"{}","unit":{}}},"tags":[{{"id":"v","dataType":"Int16BE","area":3,"offset":0}}]}}}})",
          deviceOf(u, s), phoneOf(u), s);
    }
  return fmt::format(
      R"({{"id":"drv","tables":[{{"id":"t","device":{{"settings":{{"interval":1}}}},"devices":[{}]}}]}})", devices);
}

const char* kRegisters = R"({"1":{"holding":{"0":[11]}},"2":{"holding":{"0":[22]}}})";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Point times per device, in arrival order.
using Times = std::map<std::string, std::vector<int64_t>>;

void addPoint(Times& out, const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j["id"].is_string() || !j["time"].is_number_integer()) return;
  out[j["id"].get<std::string>()].push_back(j["time"].get<int64_t>());
}

// Each device has at least n points taken after `after`.
bool everyDeviceHas(const Times& t, size_t n, int64_t after) {
  for (int u = 0; u < kUnits; ++u)
    for (int s = 1; s <= kStations; ++s) {
      auto it = t.find(deviceOf(u, s));
      if (it == t.end()) return false;
      if (std::count_if(it->second.begin(), it->second.end(), [&](int64_t x) { return x > after; }) <
          static_cast<long>(n))
        return false;
    }
  return true;
}

void addPointTimes(Times& out, const std::string& log) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("data/")) continue;
    auto space = line.find(' ');
    if (space != std::string::npos) addPoint(out, line.substr(space + 1));
  }
}

// Every device has points from before `from` to after `to`, in the order
// taken, none further apart than `maxGapMs`.
// With `repeats`, a message may arrive twice (a replay after an
// acknowledgement that was lost with the connection).
::testing::AssertionResult filledIn(const Times& times, int64_t from, int64_t to, int64_t maxGapMs,
                                    bool repeats = false) {
  for (int u = 0; u < kUnits; ++u)
    for (int s = 1; s <= kStations; ++s) {
      const std::string id = deviceOf(u, s);
      auto it = times.find(id);
      if (it == times.end() || it->second.empty()) return ::testing::AssertionFailure() << id << ": no points";
      const auto& t = it->second;
      if (t.front() >= from) return ::testing::AssertionFailure() << id << ": no point before the outage";
      if (t.back() <= to) return ::testing::AssertionFailure() << id << ": no point after the outage";
      for (size_t i = 1; i < t.size(); ++i) {
        if (repeats && t[i] == t[i - 1]) continue;
        if (t[i] <= t[i - 1])
          return ::testing::AssertionFailure()
                 << id << ": point taken at " << t[i] << " arrived after one taken at " << t[i - 1] << " (outage "
                 << from << ".." << to << "; all, in arrival order: " << ::testing::PrintToString(t) << ")";
        if (t[i] - t[i - 1] > maxGapMs)
          return ::testing::AssertionFailure() << id << ": no point between " << t[i - 1] << " and " << t[i]
                                               << " (outage " << from << ".." << to << ")";
      }
    }
  return ::testing::AssertionSuccess();
}

// A figure of the driver's /metrics page; -1 when it cannot be read.
double figure(int port, const std::string& name) { return testsupport::metricsFigure(port, name); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A mosquitto_sub writing "topic payload" lines for data/# to `file`.
std::unique_ptr<Process> subscriber(int port, const std::string& file) {
  Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t", "data/#"};
  sub.stdoutPath = file;
  auto p = std::make_unique<Process>(sub);
  std::this_thread::sleep_for(500ms);  // connected and subscribed
  return p;
}

TEST(StoreAndForward, MqttOutageIsFilledInForEveryDevice) {
  testsupport::Mosquitto broker;
  testsupport::Proxy relay(broker.port());
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument();
  o.brokerPort = relay.port();
  o.subscribe = false;
  o.config.metricsPort = testsupport::freePort();
  testsupport::DriverRig rig(o);
  auto before = subscriber(broker.port(), rig.dir().file("before.log"));
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < kUnits; ++u) rig.startUnit(phoneOf(u), kRegisters);

  auto pointsOf = [&](const std::string& file) {
    Times t;
    addPointTimes(t, testsupport::readFile(rig.dir().file(file)));
    return t;
  };
  ASSERT_TRUE(waitFor([&] { return everyDeviceHas(pointsOf("before.log"), 3, 0); }, 30s)) << rig.out();

  // mosquitto_sub would connect again to the restarted broker: the outage
  // and what follows are read by a subscriber of their own.
  before.reset();
  const int64_t outageFrom = nowMs();
  relay.cut();
  broker.stop();
  std::this_thread::sleep_for(kOutage);
  broker.start();
  const int64_t outageTo = nowMs();
  auto after = subscriber(broker.port(), rig.dir().file("after.log"));
  relay.restore();

  // Live points taken after the outage arrive behind the replayed ones.
  ASSERT_TRUE(waitFor([&] { return everyDeviceHas(pointsOf("after.log"), 3, outageTo); }, 40s))
      << "no live points after the outage:\n"
      << rig.out();
  Times all = pointsOf("before.log");
  for (auto& [id, t] : pointsOf("after.log")) all[id].insert(all[id].end(), t.begin(), t.end());
  // At QoS 0 a message on its way when the broker went may be lost: one
  // poll, so two seconds between points at most.
  EXPECT_TRUE(filledIn(all, outageFrom, outageTo, 2500));

  const int ops = o.config.metricsPort;
  EXPECT_TRUE(waitFor([&] { return figure(ops, "ravik_queue_backlog_messages") == 0; }, 10s));
  const double kept = figure(ops, "ravik_queue_kept_total");
  EXPECT_GE(kept, 15.0 * kUnits * kStations) << "points of a 20 s outage and their device-log lines";
  EXPECT_EQ(figure(ops, "ravik_queue_replayed_total"), kept);
  EXPECT_EQ(figure(ops, "ravik_queue_dropped_total"), 0);
  const std::string log = rig.out();
  EXPECT_EQ(count(log, "keeping messages"), 1u) << log;
  EXPECT_EQ(count(log, "backlog sent"), 1u) << log;
  EXPECT_EQ(count(log, "把读取结果发送消息队列失败"), 0u) << "no point was reported failed";
}

// With a folder for kept messages: the driver killed during the outage
// keeps what was on disk, and its next run sends it. Acknowledged delivery,
// so nothing taken before the kill may be missing.
TEST(StoreAndForward, KeptOnDiskSurvivesAKillDuringTheOutage) {
  testsupport::Mosquitto broker;
  testsupport::Proxy relay(broker.port());
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument();
  o.brokerPort = relay.port();
  o.subscribe = false;
  o.unitReconnect = 500ms;
  testsupport::TempDir kept;
  o.config.mqExtra = fmt::format("  acknowledged: true\n  buffer:\n    dir: {}\n", kept.file("queue"));
  testsupport::DriverRig rig(o);
  auto before = subscriber(broker.port(), rig.dir().file("before.log"));
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < kUnits; ++u) rig.startUnit(phoneOf(u), kRegisters);
  auto pointsOf = [&](const std::string& file) {
    Times t;
    addPointTimes(t, testsupport::readFile(rig.dir().file(file)));
    return t;
  };
  ASSERT_TRUE(waitFor([&] { return everyDeviceHas(pointsOf("before.log"), 3, 0); }, 30s)) << rig.out();

  before.reset();
  const int64_t outageFrom = nowMs();
  relay.cut();
  broker.stop();
  std::this_thread::sleep_for(10s);
  const int64_t killedAt = nowMs();
  rig.ravik().signal(SIGKILL);
  ASSERT_EQ(rig.ravik().wait(5s), 128 + SIGKILL);
  EXPECT_FALSE(std::filesystem::is_empty(kept.file("queue")));
  broker.start();
  auto after = subscriber(broker.port(), rig.dir().file("after.log"));
  relay.restore();
  Process::Options again;
  again.argv = {RAVIK_BINARY_DIR "/src/cmd/ravik/ravik", "--config", rig.dir().path()};
  again.stdoutPath = rig.dir().file("ravik-again.out");
  Process ravik(again);

  Times all;
  auto collect = [&] {
    all = pointsOf("before.log");
    for (auto& [id, t] : pointsOf("after.log")) all[id].insert(all[id].end(), t.begin(), t.end());
    return everyDeviceHas(all, 1, killedAt - 1500);
  };
  ASSERT_TRUE(waitFor(collect, 40s)) << testsupport::readFile(again.stdoutPath);
  // What was taken before the kill; later points come from the next run.
  for (auto& [id, t] : all) std::erase_if(t, [&](int64_t x) { return x >= killedAt; });
  EXPECT_TRUE(filledIn(all, outageFrom, killedAt - 1500, 1600, true));
  EXPECT_EQ(count(testsupport::readFile(again.stdoutPath), "kept by an earlier run"), 1u);
}

// The figures every outage leaves: all kept messages sent, none dropped,
// one record when keeping starts and one when the backlog is sent.
void expectBacklogSent(testsupport::DriverRig& rig, int ops) {
  EXPECT_TRUE(waitFor([&] { return figure(ops, "ravik_queue_backlog_messages") == 0; }, 10s));
  const double kept = figure(ops, "ravik_queue_kept_total");
  EXPECT_EQ(figure(ops, "ravik_queue_replayed_total"), kept);
  EXPECT_EQ(figure(ops, "ravik_queue_dropped_total"), 0);
  const std::string log = rig.out();
  EXPECT_EQ(count(log, "keeping messages"), count(log, "backlog sent")) << log;
  EXPECT_EQ(count(log, "把读取结果发送消息队列失败"), 0u) << "no point was reported failed";
}

// The rig publishing to `exchange` of a rabbitmq-server reached at `port`,
// with publisher confirms (mq.acknowledged), the queues read by the test.
testsupport::DriverRigOptions confirmedRabbit(int port, const std::string& exchange) {
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument();
  o.subscribe = false;
  o.config.metricsPort = testsupport::freePort();
  o.config.mqExtra = fmt::format(
      "  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: {}\n    username: guest\n    password: guest\n"
      "    exchange: {}\n  acknowledged: true\n",
      port, exchange);
  return o;
}

// With publisher confirms (mq.acknowledged).
TEST(StoreAndForward, RabbitOutageIsFilledInForEveryDevice) {
  auto& broker = testsupport::RabbitMQServer::shared();
  {
    rabbittest::Probe setup(broker.host(), broker.port());
    setup.declareTopicExchange("ravik");
    // Durable, so that it is there again the moment the broker is back.
    setup.declareBoundQueue("points", "ravik", "data.#", true);
  }
  const testsupport::DriverRigOptions o = confirmedRabbit(broker.port(), "ravik");
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < kUnits; ++u) rig.startUnit(phoneOf(u), kRegisters);

  // The queue is read all the time, also while the broker is away.
  std::mutex mu;
  Times all;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      try {
        rabbittest::Probe probe(broker.host(), broker.port());
        while (reading) {
          if (auto m = probe.get("points", 200ms)) {
            std::lock_guard lk(mu);
            addPoint(all, m->body);
          }
        }
      } catch (const std::exception&) {
        std::this_thread::sleep_for(200ms);  // the broker is away
      }
    }
  });
  auto has = [&](size_t n, int64_t after) {
    std::lock_guard lk(mu);
    return everyDeviceHas(all, n, after);
  };
  ASSERT_TRUE(waitFor([&] { return has(3, 0); }, 30s)) << rig.out();

  const int64_t outageFrom = nowMs();
  ASSERT_EQ(broker.ctl({"stop_app"}).status, 0);
  std::this_thread::sleep_for(kOutage);
  ASSERT_EQ(broker.ctl({"start_app"}).status, 0);
  const int64_t outageTo = nowMs();
  const bool after = waitFor([&] { return has(3, outageTo); }, 40s);
  reading = false;
  reader.join();
  ASSERT_TRUE(after) << rig.out();
  // Publisher confirms on persistent messages: a message whose confirmation
  // went with the connection may come twice, none may be missing.
  EXPECT_TRUE(filledIn(all, outageFrom, outageTo, 1600, true));
  expectBacklogSent(rig, o.config.metricsPort);
}

// A point kept while the broker was away and refused when it is sent again
// (by then the points' queue holds nothing and rejects, which publisher
// confirms turn into a nack): its success line went out when it was kept,
// and the refusal reaches the device's own log once it is found.
TEST(StoreAndForward, AKeptPointRefusedAtReplayReachesTheDeviceLog) {
  auto& broker = testsupport::RabbitMQServer::shared();
  const std::string exchange = "ravik-refusal";
  {
    rabbittest::Probe setup(broker.host(), broker.port());
    setup.declareExchangeWithQueue(exchange, "refusal-points", "data.#");
    setup.declareBoundQueue("refusal-logs", exchange, "logs.#");
  }
  testsupport::Proxy relay(broker.port());
  const testsupport::DriverRigOptions o = confirmedRabbit(relay.port(), exchange);
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < kUnits; ++u) rig.startUnit(phoneOf(u), kRegisters);
  rabbittest::Probe probe(broker.host(), broker.port());
  ASSERT_EQ(probe.drain("refusal-points", 4, 20s).size(), 4u) << rig.out();

  relay.cut();
  const int64_t outageFrom = nowMs();
  {
    rabbittest::Probe setup(broker.host(), broker.port());
    setup.declareRejectingQueue("refusal-points", exchange, "data.#", 0);
  }
  std::this_thread::sleep_for(4s);
  const int64_t outageTo = nowMs();
  relay.restore();

  // An error line of a device's own table whose point was taken during the
  // outage: only a kept point can be that.
  static const std::regex pointTime(R"re("time":(1[0-9]{12}))re");
  std::string seen;
  bool found = false;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!found && std::chrono::steady_clock::now() < until) {
    auto m = probe.get("refusal-logs", 500ms);
    if (!m || !m->routingKey.starts_with("logs.default.error.t.")) continue;
    const std::string text = nlohmann::json::parse(m->body)["message"].get<std::string>();
    seen += m->routingKey + " " + text + "\n";
    std::smatch at;
    if (!text.starts_with("数据:") || !std::regex_search(text, at, pointTime)) continue;
    const int64_t taken = std::stoll(at[1]);
    found = taken >= outageFrom && taken <= outageTo && text.find("basic.nack") != std::string::npos;
  }
  EXPECT_TRUE(found) << seen << rig.out();
  EXPECT_GE(figure(o.config.metricsPort, "ravik_queue_refused_total"), 1);
}

// librdkafka keeps what it could not deliver for message.timeout.ms (60 s
// here) and sends it once the cluster is back; a longer outage ends those
// deliveries as failed, and then the buffer keeps them.
TEST(StoreAndForward, KafkaOutageIsFilledInForEveryDevice) {
  kafkatest::MockCluster cluster;
  cluster.createTopic("data", 1);
  cluster.createTopic("logs", 1);
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument();
  o.subscribe = false;
  o.config.metricsPort = testsupport::freePort();
  o.config.mqExtra = fmt::format("  type: kafka\n  kafka:\n    brokers: {}\n", cluster.bootstraps());
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < kUnits; ++u) rig.startUnit(phoneOf(u), kRegisters);
  auto points = [&] {
    Times t;
    for (const auto& r : kafkatest::readTopic(cluster.bootstraps(), "data", 1, 1000000, 1s)) addPoint(t, r.value);
    return t;
  };
  ASSERT_TRUE(waitFor([&] { return everyDeviceHas(points(), 3, 0); }, 30s, 1s)) << rig.out();

  const int64_t outageFrom = nowMs();
  cluster.setBrokerDown(true);
  std::this_thread::sleep_for(kOutage);
  cluster.setBrokerDown(false);
  const int64_t outageTo = nowMs();
  Times all;
  ASSERT_TRUE(waitFor([&] { return everyDeviceHas(all = points(), 3, outageTo); }, 40s, 1s)) << rig.out();
  // Every publish ends with the broker's acknowledgement or comes back to
  // the buffer: nothing is lost.
  EXPECT_TRUE(filledIn(all, outageFrom, outageTo, 1600));
  expectBacklogSent(rig, o.config.metricsPort);
}

}  // namespace e2e_store_forward
