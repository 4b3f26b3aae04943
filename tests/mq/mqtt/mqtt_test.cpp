#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "mosquitto.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

const common::Context ctx;

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Collects consumed messages. Declare it before the connector that feeds it:
// handlers may run until the connector is gone.
class Inbox {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::lock_guard lk(mu_);
      items_.push_back({topic, parts, std::string(payload)});
      cv_.notify_all();
    };
  }
  std::vector<Received> waitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return items_.size() >= n; });
    return items_;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> items_;
};

class CountingObserver : public mq::Callback {
 public:
  common::Status Connect(mq::MQ&) override {
    std::lock_guard lk(mu_);
    ++connects;
    cv_.notify_all();
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    std::lock_guard lk(mu_);
    ++losts;
    cv_.notify_all();
    return {};
  }
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, pred);
  }
  int connects = 0;
  int losts = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class MqttTest : public ::testing::Test {
 protected:
  common::Result<mq::Connector> connect() {
    return mq::NewMQTTClient(broker.host(), broker.port(), "admin", "", 60, 20, 4);
  }
  testsupport::Mosquitto broker;
};

TEST_F(MqttTest, PayloadArrivesByteForByte) {
  std::string big(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  const std::vector<std::string> payloads = {
      "",
      std::string("\0\x01\x7f\x80\xfe\xff", 6),
      "{\"a\":1,\"s\":\"<&>\"}",
      "\xe4\xb8\xad\xe6\x96\x87",
      big,
  };

  Inbox inbox;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->mq->Consume(ctx, {"raw", "#"}, -1, inbox.handler()));

  for (size_t i = 0; i < payloads.size(); ++i) {
    auto st = c->mq->Publish(ctx, {"raw", std::to_string(i)}, payloads[i]);
    ASSERT_TRUE(st) << st.error().text();
  }
  auto got = inbox.waitFor(payloads.size());
  ASSERT_EQ(got.size(), payloads.size());
  std::map<std::string, std::string> byTopic;  // handlers may run in any order
  for (const auto& r : got) byTopic[r.topic] = r.payload;
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_TRUE(byTopic.count("raw/" + std::to_string(i))) << i;
    EXPECT_EQ(byTopic["raw/" + std::to_string(i)], payloads[i]) << i;
  }
  c->cleanUp();
}

TEST_F(MqttTest, ConsumeSplitsTheTopic) {
  Inbox inbox;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->mq->Consume(ctx, {"data", "+", "+", "+"}, 2, inbox.handler()));
  ASSERT_TRUE(c->mq->Publish(ctx, {"data", "P", "T", "D"}, "v"));
  auto got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/P/T/D");
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{"data", "P/T/D"}));
  EXPECT_EQ(got[0].payload, "v");
}

TEST_F(MqttTest, MessagesGoToTheirSubscriptionUntilUnsubscribed) {
  Inbox a, b;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->mq->Consume(ctx, {"a", "#"}, -1, a.handler()));
  ASSERT_TRUE(c->mq->Consume(ctx, {"b", "+"}, 0, b.handler()));

  ASSERT_TRUE(c->mq->Publish(ctx, {"a", "1", "x"}, "to a"));
  ASSERT_TRUE(c->mq->Publish(ctx, {"b", "2"}, "to b"));
  ASSERT_TRUE(c->mq->Publish(ctx, {"b", "2", "deeper"}, "to nobody"));
  ASSERT_EQ(a.waitFor(1).size(), 1u);
  auto gotB = b.waitFor(1);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(a.waitFor(1)[0].parts, (std::vector<std::string>{"a", "1", "x"}));
  EXPECT_EQ(gotB[0].payload, "to b");
  EXPECT_TRUE(gotB[0].parts.empty());  // split count 0

  ASSERT_TRUE(c->mq->UnSubscription(ctx, {"a", "#"}));
  ASSERT_TRUE(c->mq->Publish(ctx, {"a", "3"}, "after unsubscribe"));
  ASSERT_TRUE(c->mq->Publish(ctx, {"b", "4"}, "marker"));
  ASSERT_EQ(b.waitFor(2).size(), 2u);
  std::this_thread::sleep_for(200ms);  // give a stray delivery time to show up
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 2u);
}

TEST_F(MqttTest, HandlersRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  bool secondRan = false, firstDone = false, overlapped = false;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->mq->Consume(ctx, {"slow", "+"}, -1,
                             [&](const std::string& topic, const std::vector<std::string>&, std::string_view) {
                               std::unique_lock lk(mu);
                               if (topic == "slow/1") {
                                 // Holds the first message until the second one has been handled.
                                 overlapped = cv.wait_for(lk, 5s, [&] { return secondRan; });
                                 firstDone = true;
                               } else {
                                 secondRan = true;
                               }
                               cv.notify_all();
                             }));
  ASSERT_TRUE(c->mq->Publish(ctx, {"slow", "1"}, "a"));
  ASSERT_TRUE(c->mq->Publish(ctx, {"slow", "2"}, "b"));
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return firstDone; }));
  EXPECT_TRUE(overlapped);
}

TEST_F(MqttTest, RefusedConnectionFailsCreation) {
  auto c = mq::NewMQTTClient("127.0.0.1", testsupport::freePort(), "admin", "secret", 60, 20, 4);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().text().empty());
  EXPECT_EQ(c.error().text().find("secret"), std::string::npos);
}

TEST_F(MqttTest, ReconnectsAfterBrokerRestart) {
  Inbox inbox;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = std::make_shared<CountingObserver>();
  c->mq->Callback(obs);

  for (int round = 1; round <= 2; ++round) {
    broker.stop();
    ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == round; })) << "round " << round;
    // While the broker is away a publish fails at once instead of waiting.
    EXPECT_FALSE(c->mq->Publish(ctx, {"while", "down"}, "x"));
    broker.start();
    ASSERT_TRUE(obs->waitUntil([&] { return obs->connects == round; })) << "round " << round;
  }

  // The session is clean after a reconnect: subscribe again, then it works.
  ASSERT_TRUE(c->mq->Consume(ctx, {"after", "restart"}, -1, inbox.handler()));
  ASSERT_TRUE(c->mq->Publish(ctx, {"after", "restart"}, "back"));
  auto got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "back");
  EXPECT_EQ(obs->connects, 2);
  EXPECT_EQ(obs->losts, 2);
  c->cleanUp();
}

TEST_F(MqttTest, CleanUpDisconnectsAndStopsReconnecting) {
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = std::make_shared<CountingObserver>();
  c->mq->Callback(obs);
  c->cleanUp();
  c->cleanUp();  // a second run is harmless
  EXPECT_FALSE(c->mq->Publish(ctx, {"after", "cleanup"}, "x"));
  broker.stop();
  broker.start();
  std::this_thread::sleep_for(1500ms);  // past the first reconnect attempt
  EXPECT_EQ(obs->connects, 0);
  EXPECT_EQ(obs->losts, 0);  // a deliberate disconnect is no loss
}

// An observer that fails ends the process with status 1, through the fatal log.
TEST_F(MqttTest, FailingObserverEndsTheProcess) {
  struct Case {
    std::string mode;
    std::string text;
  };
  for (const Case& k : {Case{"lost", "lost callback err, observer refused loss"},
                        Case{"connect", "connect callback err, observer refused connect"}}) {
    SCOPED_TRACE(k.mode);
    testsupport::Process::Options opts;
    opts.argv = {MQTT_OBSERVER_CHILD, broker.host(), std::to_string(broker.port()), k.mode};
    testsupport::Process child(std::move(opts));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (child.stdoutText().find("ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(child.stdoutText().find("ready"), std::string::npos) << child.stderrText();
    broker.stop();
    if (k.mode == "connect") broker.start();
    EXPECT_EQ(child.wait(15s), 1);
    std::string out = child.stdoutText() + child.stderrText();
    EXPECT_NE(out.find(k.text), std::string::npos) << out;
    if (k.mode == "lost") {
      EXPECT_NE(out.find("MQTT Lost错误: connection lost"), std::string::npos) << out;
    }
    if (!broker.running()) broker.start();
  }
}

}  // namespace
