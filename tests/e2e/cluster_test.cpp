// Three ravik processes behind one address: a real HAProxy in TCP mode in
// front of their unit ports (round robin, with the PROXY header), each
// instance with its own manager stand-in serving the same start document,
// all on one broker (mosquitto, rabbitmq-server or librdkafka's mock
// cluster) that also carries their control messages. Units from the unit
// simulator dial the balancer, each from a loopback address of its own.
// What is checked is what leaves the processes: the points on the broker,
// the frames each unit receives, the answers on each instance's RunStream
// and the device-log lines.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <librdkafka/rdkafkacpp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cluster_rig.h"
#include "metrics_page.h"
#include "mock_cluster.h"
#include "mosquitto.h"
#include "probe.h"
#include "proxy.h"
#include "rabbitmq.h"

namespace e2e_cluster {

using testsupport::ClusterRig;
using testsupport::waitFor;
using namespace std::chrono_literals;
using json = nlohmann::json;

using Clock = std::chrono::system_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- the broker, and what the test reads from it -------------------------

enum class Connector { Mqtt, Rabbit, Kafka };

std::string nameOf(Connector c) {
  switch (c) {
    case Connector::Mqtt:
      return "Mqtt";
    case Connector::Rabbit:
      return "Rabbit";
    case Connector::Kafka:
      return "Kafka";
  }
  return "?";
}

// A broker for the instances, and a reader of the points and device-log
// lines they publish there.
class Broker {
 public:
  virtual ~Broker() = default;
  // Points the rig's instances at this broker.
  virtual void configure(testsupport::ClusterRigOptions& o) const = 0;
  // The payloads of every point and device-log line received so far.
  virtual std::vector<std::string> points() = 0;
  virtual std::vector<std::string> logs() = 0;
  // Publishes `payload` where the members of cluster `name` (prefix
  // "ravik-cluster") take the messages meant for every member.
  virtual void publishControl(const std::string& name, const std::string& payload) = 0;
};

class MqttBroker : public Broker {
 public:
  MqttBroker() {
    testsupport::Process::Options sub;
    sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-v", "-t",
                "data/#",        "-t", "logs/#"};
    sub.stdoutPath = dir_.file("messages.log");
    sub_ = std::make_unique<testsupport::Process>(sub);
    std::this_thread::sleep_for(500ms);  // connected and subscribed
  }
  void configure(testsupport::ClusterRigOptions& o) const override { o.mqttPort = broker_.port(); }
  int port() const { return broker_.port(); }
  std::vector<std::string> points() override { return payloads("data/"); }
  std::vector<std::string> logs() override { return payloads("logs/"); }
  void publishControl(const std::string& name, const std::string& payload) override {
    dir_.write("control.msg", payload);
    testsupport::Process::Options pub;
    const std::string topic = "ravik-cluster/" + name + "/all";
    pub.argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port())};
    pub.argv.insert(pub.argv.end(), {"-q", "1", "-t", topic, "-f", dir_.file("control.msg")});
    ASSERT_EQ(testsupport::run(pub).status, 0);
  }

 private:
  std::vector<std::string> payloads(const std::string& prefix) const {
    const std::string log = testsupport::readFile(dir_.file("messages.log"));
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      const size_t space = line.find(' ');
      if (line.starts_with(prefix) && space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
  }
  testsupport::Mosquitto broker_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> sub_;
};

class RabbitBroker : public Broker {
 public:
  RabbitBroker() : server_(testsupport::RabbitMQServer::shared()) {
    static std::atomic<int> serial{0};
    exchange_ = fmt::format("ravik-cluster-{}", serial++);
    rabbittest::Probe setup(server_.host(), server_.port());
    setup.declareExchangeWithQueue(exchange_, exchange_ + "-points", "data.#");
    setup.declareBoundQueue(exchange_ + "-logs", exchange_, "logs.#");
    reader_ = std::thread([this] { read(); });
  }
  ~RabbitBroker() override {
    reading_ = false;
    reader_.join();
  }
  void configure(testsupport::ClusterRigOptions& o) const override {
    o.mqExtra = fmt::format(
        "  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: {}\n    username: guest\n    password: guest\n"
        "    exchange: {}\n",
        server_.port(), exchange_);
  }
  std::vector<std::string> points() override {
    std::lock_guard l(mu_);
    return points_;
  }
  std::vector<std::string> logs() override {
    std::lock_guard l(mu_);
    return logs_;
  }
  void publishControl(const std::string& name, const std::string& payload) override {
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    ASSERT_EQ(amqp_socket_open(socket, server_.host().c_str(), server_.port()), AMQP_STATUS_OK);
    ASSERT_EQ(amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn, 1);
    const std::string key = name + ".all";
    EXPECT_EQ(amqp_basic_publish(conn, 1, amqp_cstring_bytes("ravik-cluster"), amqp_cstring_bytes(key.c_str()), 0, 0,
                                 nullptr, amqp_bytes_t{payload.size(), const_cast<char*>(payload.data())}),
              AMQP_STATUS_OK);
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }

 private:
  void read() {
    rabbittest::Probe probe(server_.host(), server_.port());
    while (reading_) {
      bool any = false;
      for (auto [queue, into] : {std::pair{exchange_ + "-points", &points_}, {exchange_ + "-logs", &logs_}}) {
        while (auto m = probe.get(queue, 20ms)) {
          std::lock_guard l(mu_);
          into->push_back(m->body);
          any = true;
        }
      }
      if (!any) std::this_thread::sleep_for(20ms);
    }
  }
  testsupport::RabbitMQServer& server_;
  std::string exchange_;
  std::mutex mu_;
  std::vector<std::string> points_, logs_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

class KafkaBroker : public Broker {
 public:
  KafkaBroker() {
    cluster_.createTopic("data", 1);
    cluster_.createTopic("logs", 1);
  }
  void configure(testsupport::ClusterRigOptions& o) const override {
    o.mqExtra = fmt::format("  type: kafka\n  kafka:\n    brokers: {}\n", cluster_.bootstraps());
  }
  std::vector<std::string> points() override { return values("data"); }
  std::vector<std::string> logs() override { return values("logs"); }
  void publishControl(const std::string& name, const std::string& payload) override {
    std::string err;
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    conf->set("bootstrap.servers", cluster_.bootstraps(), err);
    std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
    ASSERT_TRUE(producer) << err;
    const std::string key = "all";
    ASSERT_EQ(producer->produce("ravik-cluster." + name, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                const_cast<char*>(payload.data()), payload.size(), key.data(), key.size(), 0, nullptr),
              RdKafka::ERR_NO_ERROR);
    EXPECT_EQ(producer->flush(10000), RdKafka::ERR_NO_ERROR);
  }

 private:
  std::vector<std::string> values(const std::string& topic) const {
    std::vector<std::string> out;
    for (auto& r : kafkatest::readTopic(cluster_.bootstraps(), topic, 1, SIZE_MAX, 1s)) out.push_back(r.value);
    return out;
  }
  kafkatest::MockCluster cluster_;
};

std::unique_ptr<Broker> brokerFor(Connector c) {
  switch (c) {
    case Connector::Mqtt:
      return std::make_unique<MqttBroker>();
    case Connector::Rabbit:
      return std::make_unique<RabbitBroker>();
    case Connector::Kafka:
      return std::make_unique<KafkaBroker>();
  }
  return nullptr;
}

// ---- the fleet -----------------------------------------------------------

constexpr int kUnits = 6;
const std::string kQuietPhone = "13900000099";

std::string phoneOf(int k) { return fmt::format("1390000{:04}", k); }
std::string deviceOf(int k) { return fmt::format("d{}", k); }
// Each unit dials from a loopback address of its own.
std::string sourceOf(int k) { return fmt::format("127.0.0.{}", 10 + k); }

// The polled units' devices every second; the quiet unit's device is polled
// once after its registration and then not for an hour, so that a fault
// meant for a command's write meets that write.
std::string startDocument() {
  std::string devices;
  for (int k = 0; k < kUnits; ++k)
    devices += fmt::format(R"({}{{"id":"{}","device":{{"settings":{{"phone":"{}","unit":1}}}}}})",
                           devices.empty() ? "" : ",", deviceOf(k), phoneOf(k));
  return fmt::format(R"({{"id":"drv","tables":[
    {{"id":"tc","device":{{"settings":{{"interval":1}},"tags":[{{"id":"h","dataType":"Int16BE","area":3,"offset":0}}]}},
      "devices":[{}]}},
    {{"id":"tq","device":{{"settings":{{"interval":3600}},"tags":[{{"id":"h","dataType":"Int16BE","area":3,"offset":0}}]}},
      "devices":[{{"id":"q","device":{{"settings":{{"phone":"{}","unit":1}}}}}}]}}]}})",
                     devices, kQuietPhone);
}

const std::string kRegisters = R"({"1":{"holding":{"0":[7,0]}}})";

// A command that writes `value` into holding register 1.
std::string writeCommand(int value) {
  return json{{"id", "c1"},
              {"name", "write"},
              {"ops", {{{"area", "register"}, {"dataType", "Int16BE"}, {"offset", 1}, {"Value", value}}}},
              {"params", json::object()}}
      .dump();
}

struct Answer {
  int code = 0;
  std::string error;
};

Answer answerOf(const std::optional<std::string>& doc) {
  if (!doc) return {0, "no answer"};
  auto j = json::parse(*doc, nullptr, false);
  if (!j.is_object() || !j["code"].is_number_integer() || !j["error"].is_string()) return {0, "not an answer: " + *doc};
  return {j["code"].get<int>(), j["error"].get<std::string>()};
}

// Point times per device id.
std::map<std::string, std::vector<int64_t>> pointTimes(const std::vector<std::string>& payloads) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& p : payloads) {
    auto j = json::parse(p, nullptr, false);
    if (j.is_object() && j["id"].is_string() && j["time"].is_number_integer())
      out[j["id"].get<std::string>()].push_back(j["time"].get<int64_t>());
  }
  for (auto& [id, t] : out) std::sort(t.begin(), t.end());
  return out;
}

// Each device of `devices` was polled by one instance only in [from, to]:
// no more points than periods (one second each, and one for a run late
// across an end of the window) and no two within a quarter of a period (a
// run late by that much on a loaded machine is rare; two instances polling
// one unit, each on its own phase, give twice the points, and mostly pairs
// closer than that too).
::testing::AssertionResult oncePerPeriod(const std::map<std::string, std::vector<int64_t>>& times,
                                         const std::vector<std::string>& devices, int64_t from, int64_t to) {
  for (const auto& id : devices) {
    auto it = times.find(id);
    if (it == times.end()) return ::testing::AssertionFailure() << id << ": no points";
    std::vector<int64_t> in;
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(in),
                 [&](int64_t t) { return t >= from && t <= to; });
    const int64_t most = (to - from) / 1000 + 2;
    if (static_cast<int64_t>(in.size()) > most)
      return ::testing::AssertionFailure()
             << id << ": " << in.size() << " points in " << (to - from) << " ms: " << ::testing::PrintToString(in);
    for (size_t i = 1; i < in.size(); ++i)
      if (in[i] - in[i - 1] < 250)
        return ::testing::AssertionFailure() << id << ": points " << in[i - 1] << " and " << in[i]
                                             << " within one period: " << ::testing::PrintToString(in);
  }
  return ::testing::AssertionSuccess();
}

// Every device of `devices` has a point taken after `after`.
bool pointsAfter(const std::map<std::string, std::vector<int64_t>>& times, const std::vector<std::string>& devices,
                 int64_t after) {
  for (const auto& id : devices) {
    auto it = times.find(id);
    if (it == times.end() || it->second.empty() || it->second.back() <= after) return false;
  }
  return true;
}

// The first point of `device` taken after `after`; 0: none.
int64_t firstPointAfter(const std::map<std::string, std::vector<int64_t>>& times, const std::string& device,
                        int64_t after) {
  auto it = times.find(device);
  if (it == times.end()) return 0;
  auto p = std::upper_bound(it->second.begin(), it->second.end(), after);
  return p == it->second.end() ? 0 : *p;
}

size_t count(const std::vector<std::string>& lines, const std::string& message) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& p) {
    auto j = json::parse(p, nullptr, false);
    return j.is_object() && j["message"] == message;
  });
}

class ClusterBehindABalancer : public ::testing::TestWithParam<Connector> {
 protected:
  void SetUp() override {
    broker = brokerFor(GetParam());
    testsupport::ClusterRigOptions o;
    o.startDocument = startDocument();
    // A member that stops must be let go by its own word: its heartbeats
    // would be missed only after a long wait.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("AnInstanceThatStops"))
      o.memberTimeout = "60s";
    broker->configure(o);
    rig = std::make_unique<ClusterRig>(o);
    ASSERT_TRUE(rig->launch());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << rig->outs();
    rig.reset();
    broker.reset();
  }

  // Runs `command` on instance i; the answer.
  Answer run(size_t i, const std::string& table, const std::string& device, const std::string& command) {
    return answerOf(rig->runCommand(i, table, device, command));
  }
  double figure(size_t i, const std::string& series) const {
    return testsupport::metricsFigure(rig->metricsPort(i), series);
  }
  std::vector<size_t> live() {
    std::vector<size_t> out;
    for (size_t i = 0; i < rig->size(); ++i)
      if (rig->running(i)) out.push_back(i);
    return out;
  }
  // Waits until every unit of `phones` is held by exactly one live instance.
  bool everyUnitHeld(const std::vector<std::string>& phones, std::chrono::milliseconds limit) {
    return waitFor(
        [&] {
          for (const auto& p : phones)
            if (!rig->holderOf(p)) return false;
          return true;
        },
        limit, 200ms);
  }

  std::unique_ptr<Broker> broker;
  std::unique_ptr<ClusterRig> rig;
};

// Every polled unit and its device, each unit its own phone and address.
std::vector<std::string> polledPhones() {
  std::vector<std::string> out;
  for (int k = 0; k < kUnits; ++k) out.push_back(phoneOf(k));
  return out;
}
std::vector<std::string> polledDevices() {
  std::vector<std::string> out;
  for (int k = 0; k < kUnits; ++k) out.push_back(deviceOf(k));
  return out;
}

TEST_P(ClusterBehindABalancer, EveryUnitPolledOnceCommandsReachTheOwnerAndAKilledInstancesUnitsComeBack) {
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  for (int k = 0; k < kUnits; ++k)
    units.push_back(rig->startUnit(phoneOf(k), kRegisters, sourceOf(k),
                                   rig->balancerPort(k % 2 ? ClusterRig::kRoundRobinV2 : ClusterRig::kRoundRobinV1)));
  auto quiet = rig->startUnit(kQuietPhone, kRegisters, "127.0.0.30", rig->balancerPort());
  std::vector<std::string> phones = polledPhones();
  phones.push_back(kQuietPhone);

  // Logged in through the balancer, registered after the hold-off, each on
  // one instance, under its own address.
  ASSERT_TRUE(everyUnitHeld(phones, 30s)) << "each unit held by one instance";
  std::map<size_t, std::vector<int>> held;  // instance -> units
  for (int k = 0; k < kUnits; ++k) {
    const size_t at = *rig->holderOf(phoneOf(k));
    held[at].push_back(k);
    EXPECT_EQ(rig->units(at).at(phoneOf(k)).substr(0, sourceOf(k).size() + 1), sourceOf(k) + ":")
        << "the PROXY header's source";
  }
  ASSERT_EQ(held.size(), rig->size()) << "round robin gives every instance units";

  const int64_t windowFrom = nowMs() + 1000;
  ASSERT_TRUE(waitFor([&] { return pointsAfter(pointTimes(broker->points()), polledDevices(), windowFrom + 4000); },
                      30s, 500ms))
      << "every device polled";

  // A command for every device sent to every instance, in random order:
  // the owner's answer on the receiver's stream, the write carried out once
  // on the unit, its device-log line written once.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("command order seed {}", seed));
  std::vector<std::pair<int, size_t>> order;  // unit, instance
  for (int k = 0; k < kUnits; ++k)
    for (size_t i = 0; i < rig->size(); ++i) order.emplace_back(k, i);
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  int value = 100;
  std::map<int, int> lastValue;  // unit -> value
  for (auto [k, i] : order) {
    const Answer a = run(i, "tc", deviceOf(k), writeCommand(++value));
    EXPECT_EQ(a.code, 200) << deviceOf(k) << " through " << rig->name(i) << ": " << a.error;
    EXPECT_EQ(a.error, "");
    lastValue[k] = value;
    EXPECT_EQ(units[k]->registers().station(1).holding.at(1), value) << deviceOf(k) << " through " << rig->name(i);
  }
  // The write's device-log line names its value, so each command's line is
  // told apart from the others'.
  auto writeLine = [](int v) { return fmt::format("写入命令:开始地址:1,长度:1,值:[0 {}]", v); };
  EXPECT_TRUE(waitFor([&] { return count(broker->logs(), writeLine(value)) >= 1; }, 10s, 500ms));
  const auto lines = broker->logs();
  for (int v = 101; v <= value; ++v) EXPECT_EQ(count(lines, writeLine(v)), 1u) << "written once, by its owner";

  // A command that fails on the unit: the owner's text, whichever instance
  // received it.
  const size_t quietAt = *rig->holderOf(kQuietPhone);
  std::string ownText;
  for (size_t i : {quietAt, (quietAt + 1) % rig->size(), (quietAt + 2) % rig->size()}) {
    quiet->injectNext(unitsim::Fault{unitsim::Fault::Kind::Exception, 4});
    const Answer a = run(i, "tq", "q", writeCommand(5));
    EXPECT_EQ(a.code, 400) << rig->name(i);
    if (i == quietAt) ownText = a.error;
    EXPECT_EQ(a.error, ownText) << "through " << rig->name(i) << ", held by " << rig->name(quietAt);
  }
  EXPECT_TRUE(ownText.starts_with("modbus: exception '4'")) << ownText;
  // Each command sent to an instance that did not hold its unit was
  // forwarded and answered, and carried out by the owner: once each.
  const double forwarded = 2 + static_cast<double>(order.size()) * (rig->size() - 1) / rig->size();
  double answered = 0, carriedOut = 0, failed = 0;
  for (size_t i = 0; i < rig->size(); ++i) {
    answered += figure(i, R"(ravik_cluster_commands_forwarded_total{outcome="answered"})");
    failed += figure(i, R"(ravik_cluster_commands_forwarded_total{outcome="failed"})");
    carriedOut += figure(i, "ravik_cluster_commands_carried_out_total");
  }
  EXPECT_EQ(answered, forwarded);
  EXPECT_EQ(carriedOut, forwarded);
  EXPECT_EQ(failed, 0);
  const int64_t windowTo = nowMs() - 1000;
  EXPECT_TRUE(oncePerPeriod(pointTimes(broker->points()), polledDevices(), windowFrom, windowTo));

  // The instance with the most units dies without a word.
  size_t victim = held.begin()->first;
  for (auto& [i, ks] : held)
    if (ks.size() > held[victim].size()) victim = i;
  std::vector<std::string> moved, movedPhones;
  for (int k : held[victim]) {
    moved.push_back(deviceOf(k));
    movedPhones.push_back(phoneOf(k));
  }
  const int64_t killedAt = nowMs();
  rig->kill(victim);
  std::vector<size_t> rest = live();
  ASSERT_EQ(rest.size(), rig->size() - 1);

  // Once its heartbeats are missed, no member names it owner: a command for
  // one of its units meets the not-found text at once, not a forward that
  // waits for an answer that will never come.
  std::this_thread::sleep_for(4s);
  {
    const Answer a = run(rest[0], "tc", moved[0], writeCommand(1));
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.error, fmt::format("写入指令时未找到手机号{}对应的连接！", movedPhones[0])) << "before they are back";
  }

  // Its units dial again, land on the others and are polled within the
  // hold-off (10 s) plus two periods, and the redial pause.
  ASSERT_TRUE(everyUnitHeld(phones, 30s)) << "every unit held again";
  ASSERT_TRUE(waitFor([&] { return pointsAfter(pointTimes(broker->points()), moved, killedAt); }, 30s, 500ms));
  const auto afterKill = pointTimes(broker->points());
  for (const auto& d : moved) {
    const int64_t back = firstPointAfter(afterKill, d, killedAt);
    EXPECT_LE(back - killedAt, 10000 + 2 * 1000 + 300 + 1000)
        << d << " polled again " << back - killedAt << " ms after the kill";
  }
  for (const auto& p : phones) EXPECT_NE(rig->holderOf(p), victim);

  // Commands for them are answered again, through either instance left.
  for (int k : held[victim])
    for (size_t i : rest) {
      const Answer a = run(i, "tc", deviceOf(k), writeCommand(++value));
      EXPECT_EQ(a.code, 200) << deviceOf(k) << " through " << rig->name(i) << ": " << a.error;
      EXPECT_EQ(units[k]->registers().station(1).holding.at(1), value);
    }
  const int64_t settled = nowMs() + 1000;
  ASSERT_TRUE(
      waitFor([&] { return pointsAfter(pointTimes(broker->points()), polledDevices(), settled + 4000); }, 20s, 500ms));
  EXPECT_TRUE(oncePerPeriod(pointTimes(broker->points()), polledDevices(), settled, settled + 4000));
}

TEST_P(ClusterBehindABalancer, AUnitThatMovesIsRetiredOnItsOldInstanceAndCommandsFollowIt) {
  const std::string phone = phoneOf(0);
  const std::string device = deviceOf(0);
  // The unit reaches r0 through r0's own listener.
  auto first = rig->startUnit(phone, kRegisters, "127.0.0.40", rig->pinnedPort(0), 0ms);
  ASSERT_TRUE(waitFor([&] { return rig->holderOf(phone) == 0u && first->requests() >= 2; }, 30s)) << "polled on r0";

  // Its link goes quiet without a word, as a cellular link does, and the
  // unit dials again and lands on r1, while r0's connection stays open.
  const int64_t movedAt = nowMs();
  auto second = rig->startUnit(phone, kRegisters, "127.0.0.41", rig->pinnedPort(1), 0ms);
  // r1 registers it after the hold-off, and r0 retires its session then:
  // the old connection closed, its polls stopped.
  ASSERT_TRUE(waitFor([&] { return !first->running(); }, 30s)) << "the old connection closed by r0";
  const int64_t retiredAt = nowMs();
  const uint64_t lastOld = first->requests();
  ASSERT_TRUE(waitFor([&] { return rig->holderOf(phone) == 1u; }, 5s)) << "held by r1 alone";
  ASSERT_TRUE(waitFor([&] { return second->requests() >= 4; }, 10s));
  EXPECT_EQ(first->requests(), lastOld) << "no frame on the old connection once retired";
  EXPECT_EQ(rig->units(0).count(phone), 0u);
  EXPECT_EQ(rig->units(1).at(phone).substr(0, 10), "127.0.0.41");
  EXPECT_EQ(figure(0, "ravik_cluster_retirements_total"), 1);
  EXPECT_EQ(figure(1, "ravik_cluster_retirements_total"), 0);

  // The old instance's drop named its own registration: the new one stays
  // known to every member, so a command through the old instance or a
  // third reaches the unit's new connection.
  int value = 40;
  for (size_t i : {size_t{0}, size_t{2}, size_t{1}}) {
    const Answer a = run(i, "tc", device, writeCommand(++value));
    EXPECT_EQ(a.code, 200) << "through " << rig->name(i) << ": " << a.error;
    EXPECT_EQ(second->registers().station(1).holding.at(1), value) << "through " << rig->name(i);
  }
  EXPECT_EQ(first->registers().station(1).holding.at(1), 0) << "nothing reached the old connection";

  // One instance polled the device at any time: r0 until it retired the
  // session, r1 from its registration (the two may meet within the period
  // of the hand-over).
  // Six periods after the hand-over at least, so that two pollers would
  // show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, retiredAt + 8000 - nowMs())));
  const int64_t end = nowMs() - 1000;
  const auto times = pointTimes(broker->points());
  EXPECT_TRUE(oncePerPeriod(times, {device}, 0, movedAt));
  EXPECT_TRUE(oncePerPeriod(times, {device}, retiredAt + 1000, end));
  EXPECT_GE(firstPointAfter(times, device, retiredAt + 1000), retiredAt) << "polled on r1";
}

// A control message as a member seals it: the JSON document, a line feed,
// and the HMAC-SHA256 of the document's bytes under `key` in lower-case hex.
std::string sealed(const std::string& document, const std::string& key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(document.data()),
       document.size(), mac, &n);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", mac[i]);
  return document + "\n" + hex;
}

// An announcement that `phone` registered on a member of `from` at an
// epoch greater than any seen: were it believed, the unit's owner would
// retire its session.
std::string registration(const std::string& phone, int version, int64_t deadline) {
  return json{{"v", version},
              {"kind", "registered"},
              {"from", "intruder"},
              {"boot", "b0"},
              {"seq", 1},
              {"deadline", deadline},
              {"to", ""},
              {"toBoot", ""},
              {"body", {{"phone", phone}, {"epoch", 1000000}}}}
      .dump();
}

TEST_P(ClusterBehindABalancer, AControlMessageNotSealedWithTheKeyIsIgnoredAndCounted) {
  const std::string phone = phoneOf(0);
  auto unit = rig->startUnit(phone, kRegisters, "127.0.0.50", rig->pinnedPort(0), 0ms);
  ASSERT_TRUE(waitFor([&] { return rig->holderOf(phone) == 0u && unit->requests() >= 2; }, 30s));

  const std::string key = ClusterRig::kKey;
  const int64_t later = nowMs() + 60000;
  const std::string good = registration(phone, 1, later);
  std::string tampered = sealed(good, key);
  tampered[tampered.find("1000000")] = '2';
  struct Case {
    const char* name;
    std::string payload;
    std::string counter;
  };
  const Case cases[] = {
      {"another key", sealed(good, "not the cluster's key"), "key"},
      {"no MAC", good, "key"},
      {"an empty MAC", good + "\n", "key"},
      {"the document changed after sealing", tampered, "key"},
      {"a version this release does not speak", sealed(registration(phone, 99, later), key), "version"},
      {"past its deadline", sealed(registration(phone, 1, nowMs() - 60000), key), "late"},
  };
  auto rejected = [&](size_t i, const std::string& reason) {
    return testsupport::metricsFigure(rig->metricsPort(i),
                                      fmt::format(R"(ravik_cluster_messages_rejected_total{{cause="{}"}})", reason));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> before;
    for (size_t i = 0; i < rig->size(); ++i) before.push_back(rejected(i, c.counter));
    broker->publishControl("e2e", c.payload);
    // Every member hears it on the shared topic, and counts it.
    for (size_t i = 0; i < rig->size(); ++i)
      EXPECT_TRUE(waitFor([&] { return rejected(i, c.counter) == before[i] + 1; }, 10s))
          << rig->name(i) << ": " << rejected(i, c.counter) << " against " << before[i];
    const uint64_t polled = unit->requests();
    EXPECT_TRUE(waitFor([&] { return unit->requests() >= polled + 2; }, 5s)) << "still polled";
    EXPECT_TRUE(unit->running());
    EXPECT_EQ(rig->holderOf(phone), 0u);
  }

  // The same announcement sealed with the key is believed: r0 retires the
  // session. What was refused above was refused for its seal alone.
  broker->publishControl("e2e", sealed(good, key));
  EXPECT_TRUE(waitFor([&] { return !unit->running(); }, 10s)) << "retired on a sealed announcement";
}

// SIGTERM: the instance announces that it leaves, so the others let its
// units go at once rather than after cluster.memberTimeout (a minute here):
// a command for one of them meets the not-found text, not a forward to a
// member that is gone.
TEST_P(ClusterBehindABalancer, AnInstanceThatStopsLeavesAndItsUnitsAreFreeAtOnce) {
  const std::string phone = phoneOf(0);
  auto unit = rig->startUnit(phone, kRegisters, "127.0.0.60", rig->pinnedPort(0), 0ms);
  ASSERT_TRUE(waitFor([&] { return rig->holderOf(phone) == 0u && unit->requests() >= 1; }, 30s));
  ASSERT_TRUE(waitFor([&] { return figure(1, R"(ravik_cluster_member_units{instance="r0"})") == 1; }, 5s))
      << "r1 sees r0 holding the unit";
  {
    const Answer a = run(1, "tc", deviceOf(0), writeCommand(9));
    ASSERT_EQ(a.code, 200) << "forwarded while r0 is there: " << a.error;
  }

  EXPECT_EQ(rig->stop(0, 15s), 0);
  for (size_t i : {size_t{1}, size_t{2}}) {
    EXPECT_TRUE(waitFor([&] { return figure(i, R"(ravik_cluster_member_units{instance="r0"})") == -1; }, 5s))
        << rig->name(i) << " no longer lists r0";
    const Answer a = run(i, "tc", deviceOf(0), writeCommand(10));
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.error, fmt::format("写入指令时未找到手机号{}对应的连接！", phone)) << "through " << rig->name(i);
  }
}

// Starts that must not join: each ends with status 1 and says why, and the
// members already there go on as before.
TEST_P(ClusterBehindABalancer, AStartThatCannotJoinFailsWithAClearText) {
  const std::string base = "cluster:\n  enable: true\n  name: e2e\n  heartbeat: 500ms\n  memberTimeout: 2s\n";
  testsupport::TempDir empty;
  empty.write("key", "");
  struct Case {
    const char* name;
    std::string section;
    std::string text;
  };
  const Case cases[] = {
      {"the name of a live member", base + "  instance: r1\n  secretFile: {key}\n", "集群e2e中已有同名实例r1在运行"},
      {"no key file", base + "  instance: r9\n", "'cluster.secretFile' must be set when 'cluster.enable' is true"},
      {"an empty key file", base + "  instance: r9\n  secretFile: " + empty.file("key") + "\n", "holds no key"},
  };
  for (const auto& c : cases) {
    const testsupport::RunResult r = rig->runAnother(c.section, 30s);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << c.name << "\n" << r.out << r.err;
  }
  for (size_t i = 0; i < rig->size(); ++i) EXPECT_TRUE(rig->running(i)) << rig->name(i);
}

// The setting off leaves the process as it was: one connection to the
// broker (the platform's), nothing on the control topics, no line about a
// cluster. On, a connection of its own carries the heartbeats.
TEST(ClusterSetting, OffMeansNoControlConnectionNoControlTopicAndNoLogLine) {
  MqttBroker broker;
  testsupport::TempDir dir;
  testsupport::Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-t", "ravik-cluster/#"};
  sub.stdoutPath = dir.file("control.log");
  testsupport::Process observer(sub);
  std::this_thread::sleep_for(500ms);  // subscribed
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    testsupport::ClusterRigOptions o;
    o.startDocument = startDocument();
    o.instances = 1;
    o.cluster = on;
    broker.configure(o);
    ClusterRig rig(o);
    ASSERT_TRUE(rig.launch());
    // Several heartbeats' time.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(testsupport::connectionsTo(rig.ravik(0).pid(), broker.port()), on ? 2u : 1u);
    const std::string control = testsupport::readFile(dir.file("control.log"));
    if (on)
      EXPECT_NE(control.find("ravik-cluster/e2e/all "), std::string::npos) << control;
    else
      EXPECT_EQ(control, "");
    EXPECT_EQ(rig.out(0).find("集群") == std::string::npos, !on) << rig.out(0);
  }
}

// Every session of one service should get the same start document; a
// member whose document differs is shown on every member's /metrics and
// logged there once, not with every heartbeat.
TEST(ClusterSetting, AMemberWithAnotherStartDocumentIsShownAndLoggedOnce) {
  MqttBroker broker;
  testsupport::ClusterRigOptions o;
  o.startDocument = startDocument();
  o.documentOf[2] = R"({"id":"drv","tables":[]})";
  broker.configure(o);
  ClusterRig rig(o);
  ASSERT_TRUE(rig.launch());
  auto differs = [&](size_t at, size_t member) {
    return testsupport::metricsFigure(
        rig.metricsPort(at), fmt::format(R"(ravik_cluster_member_document_differs{{instance="r{}"}})", member));
  };
  auto line = [](size_t member) {
    return "集群e2e: 成员r" + std::to_string(member) +
           R"(的启动文档\(第\d+版,摘要[0-9a-f]+\)与本实例\(第\d+版,摘要[0-9a-f]+\)不同)";
  };
  for (size_t at : {size_t{0}, size_t{1}}) {
    EXPECT_TRUE(waitFor([&] { return differs(at, 2) == 1; }, 5s)) << rig.name(at);
    EXPECT_EQ(differs(at, 1 - at), 0) << rig.name(at) << ": the same document";
  }
  EXPECT_EQ(differs(2, 0), 1);
  EXPECT_EQ(differs(2, 1), 1);
  // Several heartbeats later (500 ms each), still one line per member.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(testsupport::countMatches(rig.out(0), line(2)), 1u) << rig.out(0);
  EXPECT_EQ(testsupport::countMatches(rig.out(0), line(1)), 0u);
  EXPECT_EQ(testsupport::countMatches(rig.out(2), line(0)), 1u) << rig.out(2);
}

// An instance cut off from the broker goes on polling its own units and
// carrying out their commands; a command for a unit held elsewhere fails
// with a text that says so. Once the broker is back, its units are known
// to the others again and commands through them reach it.
TEST(ClusterSetting, AnInstanceWithoutTheBrokerKeepsItsUnitsAndSaysWhyAForwardFailed) {
  MqttBroker broker;
  testsupport::Proxy relay(broker.port());
  testsupport::ClusterRigOptions o;
  o.startDocument = startDocument();
  broker.configure(o);
  o.mqttPortOf[0] = relay.port();
  ClusterRig rig(o);
  ASSERT_TRUE(rig.launch());
  auto own = rig.startUnit(phoneOf(0), kRegisters, "127.0.0.70", rig.pinnedPort(0), 0ms);
  auto other = rig.startUnit(phoneOf(1), kRegisters, "127.0.0.71", rig.pinnedPort(1), 0ms);
  ASSERT_TRUE(waitFor([&] { return rig.holderOf(phoneOf(0)) == 0u && rig.holderOf(phoneOf(1)) == 1u; }, 30s));
  ASSERT_EQ(answerOf(rig.runCommand(0, "tc", deviceOf(1), writeCommand(1))).code, 200) << "forwarded";

  relay.cut();
  std::this_thread::sleep_for(3s);  // longer than cluster.memberTimeout
  const uint64_t polled = own->requests();
  EXPECT_TRUE(waitFor([&] { return own->requests() >= polled + 2; }, 5s)) << "still polled";
  const Answer local = answerOf(rig.runCommand(0, "tc", deviceOf(0), writeCommand(2)));
  EXPECT_EQ(local.code, 200) << local.error;
  EXPECT_EQ(own->registers().station(1).holding.at(1), 2);
  const Answer forward = answerOf(rig.runCommand(0, "tc", deviceOf(1), writeCommand(3)));
  EXPECT_EQ(forward.code, 400);
  EXPECT_TRUE(forward.error.starts_with("转发指令到实例r1失败:")) << forward.error;
  EXPECT_EQ(other->registers().station(1).holding.at(1), 1) << "not carried out";
  EXPECT_GE(
      testsupport::metricsFigure(rig.metricsPort(0), R"(ravik_cluster_commands_forwarded_total{outcome="failed"})"), 1);

  relay.restore();
  EXPECT_TRUE(
      waitFor([&] { return answerOf(rig.runCommand(1, "tc", deviceOf(0), writeCommand(4))).code == 200; }, 40s, 1s))
      << "a command through r1 for r0's unit once r0 is back";
  EXPECT_TRUE(
      waitFor([&] { return answerOf(rig.runCommand(0, "tc", deviceOf(1), writeCommand(5))).code == 200; }, 20s, 1s))
      << "and through r0 for r1's";
  EXPECT_EQ(own->registers().station(1).holding.at(1), 4);
}

INSTANTIATE_TEST_SUITE_P(Cluster, ClusterBehindABalancer,
                         ::testing::Values(Connector::Mqtt, Connector::Rabbit, Connector::Kafka),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace e2e_cluster
