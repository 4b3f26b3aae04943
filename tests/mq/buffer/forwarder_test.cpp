// The store-and-forward buffer in front of the MQTT connector, with a real
// mosquitto. The publisher reaches the broker through a relay that the test
// cuts and restores; the reader (mosquitto_sub, which hands messages over
// in the order they came) is connected directly and stays.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "mosquitto.h"
#include "mq/buffer/disk_store.h"
#include "mq/buffer/forwarder.h"
#include "mq/buffer/memory_store.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"
#include "proxy.h"

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;

// Counts the publisher's connection events.
struct Watch final : mq::Callback {
  std::atomic<int> connects{0}, losts{0};
  common::Status Connect(mq::MQ&) override {
    ++connects;
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    ++losts;
    return {};
  }
};

struct Rig {
  testsupport::Mosquitto broker;
  testsupport::Proxy relay{broker.port()};
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> reader;
  mq::Connector publisher;
  std::shared_ptr<mq::buffer::StoreAndForward> buffer;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();

  explicit Rig(uint64_t bound, bool acknowledged = false, std::chrono::nanoseconds maxAge = std::chrono::hours(1)) {
    mq::MQTTOptions options;
    options.reconnectMaxSeconds = 1;
    options.acknowledged = acknowledged;
    auto p = mq::NewMQTTClient("127.0.0.1", relay.port(), "", "", 60, 20, 4, options);
    if (!p) throw std::runtime_error(p.error().text());
    publisher = *p;
    buffer = std::make_shared<mq::buffer::StoreAndForward>(publisher.mq,
                                                           std::make_unique<mq::buffer::MemoryStore>(bound), maxAge);
    buffer->Callback(watch);
  }
  // Cuts the publisher's way to the broker and waits until it has noticed.
  void cut() {
    const int before = watch->losts;
    relay.cut();
    if (!waitFor([&] { return watch->losts > before; }, 5s)) throw std::runtime_error("the loss went unnoticed");
  }
  ~Rig() {
    buffer->stopReplay();
    publisher.cleanUp();
  }
  bool subscribe() {
    testsupport::Process::Options sub;
    sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "#"};
    sub.stdoutPath = dir.file("received");
    reader = std::make_unique<testsupport::Process>(sub);
    std::this_thread::sleep_for(500ms);  // connected and subscribed
    return reader->running();
  }
  // The payloads received so far, one a line.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::readFile(dir.file("received")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool waitReceived(size_t n, std::chrono::milliseconds limit) {
    return waitFor([&] { return received().size() >= n; }, limit);
  }
  // Publishes without waiting and counts what is reported.
  void publish(const mq::TopicParams& topic, const std::string& payload) {
    buffer->PublishAsync(topic, payload, [this](common::Status st) { (st ? ok : failed)++; });
  }
  std::atomic<int> ok{0}, failed{0};
};

TEST(StoreAndForwardMqtt, KeptWhileCutSentInOrderBehindNothingAfterwards) {
  Rig rig(64 * 1024 * 1024);
  ASSERT_TRUE(rig.subscribe());
  rig.publish({"data", "p", "t", "d"}, "0");
  ASSERT_TRUE(rig.waitReceived(1, 5s));

  rig.cut();
  for (int i = 1; i <= 200; ++i) {
    rig.publish({i % 2 ? "data" : "logs", "p", "t", "d"}, std::to_string(i));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waitFor([&] { return rig.ok + rig.failed == 201; }, 5s));
  EXPECT_EQ(rig.failed, 0) << "a message kept is reported as published";
  EXPECT_GT(rig.buffer->figures().backlogMessages, 0u);

  rig.relay.restore();
  ASSERT_TRUE(waitFor([&] { return rig.buffer->figures().backlogMessages == 0; }, 15s));
  rig.publish({"data", "p", "t", "d"}, "201");  // straight through again
  ASSERT_TRUE(rig.waitReceived(202, 10s)) << rig.received().size();
  std::vector<std::string> want;
  for (int i = 0; i <= 201; ++i) want.push_back(std::to_string(i));
  // At QoS 0 a message written just before the cut may be lost unseen; here
  // the cut came while nothing was on its way.
  EXPECT_EQ(rig.received(), want);
  auto f = rig.buffer->figures();
  EXPECT_EQ(f.kept, f.replayed);
  EXPECT_EQ(f.dropped, 0u);
}

TEST(StoreAndForwardMqtt, AFullBufferGivesUpLinesFirstThenTheOldestPointsAndCountsThem) {
  // Room for 50 kept messages of this size.
  mq::buffer::Kept probe;
  probe.topic = {"data", "p", "t", "d"};
  probe.payload = "p000";
  Rig rig(50 * mq::buffer::keptBytes(probe));
  ASSERT_TRUE(rig.subscribe());
  rig.cut();
  // 60 points and 40 lines, interleaved.
  int points = 0, lines = 0;
  for (int i = 0; i < 100; ++i) {
    if (i % 5 < 3) {
      rig.publish({"data", "p", "t", "d"}, fmt::format("p{:03}", points++));
    } else {
      rig.publish({"logs", "p", "t", "d"}, fmt::format("l{:03}", lines++));
    }
  }
  ASSERT_TRUE(waitFor([&] { return rig.ok + rig.failed == 100; }, 5s));
  auto f = rig.buffer->figures();
  EXPECT_EQ(f.kept, 100u);
  EXPECT_EQ(f.dropped, 50u);
  EXPECT_EQ(f.backlogMessages, 50u);

  rig.relay.restore();
  ASSERT_TRUE(rig.waitReceived(50, 15s));
  std::this_thread::sleep_for(300ms);
  // Every line went, then the ten oldest points.
  std::vector<std::string> want;
  for (int i = 10; i < 60; ++i) want.push_back(fmt::format("p{:03}", i));
  EXPECT_EQ(rig.received(), want);
}

TEST(StoreAndForwardMqtt, KeptMessagesPastTheAgeLimitAreDroppedAndCountedWhileTheBrokerIsAway) {
  Rig rig(1024 * 1024, false, 2s);
  ASSERT_TRUE(rig.subscribe());
  rig.cut();
  for (int i = 0; i < 10; ++i) rig.publish({"data", "p", "t", "d"}, fmt::format("old{}", i));
  ASSERT_TRUE(waitFor([&] { return rig.buffer->figures().dropped == 10; }, 6s));
  EXPECT_EQ(rig.buffer->figures().backlogMessages, 0u);
  // Still holding: what comes now queues and goes out once the broker is back.
  for (int i = 0; i < 5; ++i) rig.publish({"data", "p", "t", "d"}, fmt::format("new{}", i));
  rig.relay.restore();
  ASSERT_TRUE(rig.waitReceived(5, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.received(), (std::vector<std::string>{"new0", "new1", "new2", "new3", "new4"}));
  auto f = rig.buffer->figures();
  EXPECT_EQ(f.kept, 15u);
  EXPECT_EQ(f.replayed, 5u);
  EXPECT_EQ(f.dropped, 10u);
}

TEST(StoreAndForwardMqtt, RefusalsThatAreNotAboutTheConnectionAreReportedAsBefore) {
  Rig rig(1024 * 1024);
  // An empty topic is refused by the client whether or not it is connected.
  std::optional<common::Status> got;
  rig.buffer->PublishAsync({}, "x", [&](common::Status st) { got = st; });
  ASSERT_TRUE(waitFor([&] { return got.has_value(); }, 2s));
  EXPECT_FALSE(*got);
  EXPECT_FALSE(mq::isConnectionError(got->error()));
  EXPECT_EQ(rig.buffer->figures().kept, 0u);
}

// The poll path writes points on its io threads only through a chain that
// never waits: the MQTT connector does not, its buffer in memory does not,
// a buffer on disk waits for its files.
TEST(StoreAndForwardMqtt, OnlyABufferInMemoryKeepsTheConnectorFreeOfWaits) {
  testsupport::Mosquitto broker;
  testsupport::TempDir dir;
  auto mqtt = mq::NewMQTTClient("127.0.0.1", broker.port(), "", "", 60, 20, 4);
  ASSERT_TRUE(mqtt) << mqtt.error().text();
  EXPECT_TRUE(mqtt->mq->PublishesWithoutWaiting());

  mq::buffer::StoreAndForward inMemory(mqtt->mq, std::make_unique<mq::buffer::MemoryStore>(1 << 20),
                                       std::chrono::hours(1));
  EXPECT_TRUE(inMemory.PublishesWithoutWaiting());

  auto disk = mq::buffer::DiskStore::open(dir.file("kept"), 1 << 20);
  ASSERT_TRUE(disk) << disk.error().text();
  mq::buffer::StoreAndForward onDisk(mqtt->mq, std::move(*disk), std::chrono::hours(1));
  EXPECT_FALSE(onDisk.PublishesWithoutWaiting());

  inMemory.stopReplay();
  onDisk.stopReplay();
  mqtt->cleanUp();
}

}  // namespace
