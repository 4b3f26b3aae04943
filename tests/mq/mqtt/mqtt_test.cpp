#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message_collector.h"
#include "mosquitto.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"
#include "proxy.h"

namespace {

using namespace std::chrono_literals;

const common::Context ctx;

// The lines a subscriber process has written to `path` so far.
std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A subscriber process is in place once a probe published to `topic`
// reaches the file it writes to.
bool probeComesThrough(mq::MQ& mq, const mq::TopicParams& topic, std::string_view payload, const std::string& path) {
  using namespace std::chrono_literals;
  return testsupport::waitFor(
      [&] {
        EXPECT_TRUE(mq.Publish(ctx, topic, payload));
        return !linesOf(path).empty();
      },
      10s, 100ms);
}

using Inbox = testsupport::MessageCollector;

// Everything the inbox holds once `n` messages have arrived or `limit` passed.
std::vector<testsupport::ReceivedMessage> arrived(Inbox& inbox, size_t n, std::chrono::milliseconds limit = 5s) {
  inbox.waitFor(n, limit);
  return inbox.all();
}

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

// A counting observer, registered on `mq`.
std::shared_ptr<CountingObserver> observe(mq::MQ& mq) {
  auto obs = std::make_shared<CountingObserver>();
  mq.Callback(obs);
  return obs;
}

// Counts the outcomes of asynchronous publishes, whichever thread reports them.
class Tally {
 public:
  mq::PublishDone done() {
    return [this](common::Status st) {
      std::lock_guard lk(mu_);
      if (st) {
        ++ok_;
      } else {
        ++failed_;
        errors_.push_back(st.error().text());
      }
      cv_.notify_all();
    };
  }
  bool waitForTotal(int n, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ok_ + failed_ >= n; });
  }
  int ok() {
    std::lock_guard lk(mu_);
    return ok_;
  }
  int failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ok_ = 0;
  int failed_ = 0;
  std::vector<std::string> errors_;
};

class MqttTest : public ::testing::Test {
 protected:
  common::Result<mq::Connector> connect(int port = 0) {
    return mq::NewMQTTClient(broker.host(), port ? port : broker.port(), "admin", "", 60, 20, 4);
  }
  struct Filled {
    int taken = 0;    // publishes accepted
    int refused = 0;  // publishes refused at once
  };
  // Publishes 64 KiB messages without waiting until one is refused at once
  // (the bound). While the relay is stalled nothing reaches the broker, but
  // the sockets in between still take what the client's network thread
  // catches up with; so it fills again after a pause until the very first
  // publish of a round is refused.
  static Filled fillUntilRefused(mq::MQ& mq, Tally& tally, const std::string& topic) {
    const std::string payload(64 * 1024, 'p');
    Filled f;
    for (int round = 0; round < 50; ++round) {
      int takenThisRound = 0;
      while (f.taken < 5000) {
        int failedBefore = tally.failed();
        mq.PublishAsync({topic, std::to_string(f.taken)}, payload, tally.done());
        if (tally.failed() > failedBefore) break;
        ++f.taken;
        ++takenThisRound;
      }
      ++f.refused;
      if (takenThisRound == 0 || f.taken >= 5000) return f;
      std::this_thread::sleep_for(100ms);
    }
    return f;
  }
  testsupport::Mosquitto broker;
};

TEST_F(MqttTest, PayloadArrivesByteForByte) {
  std::string big(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>(rng());
  const std::vector<std::string> payloads = {
      "", std::string("\0\x01\x7f\x80\xfe\xff", 6), "{\"a\":1,\"s\":\"<&>\"}", "\xe4\xb8\xad\xe6\x96\x87", big,
  };

  Inbox inbox;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->mq->Consume(ctx, {"raw", "#"}, -1, inbox.handler()));

  for (size_t i = 0; i < payloads.size(); ++i) {
    auto st = c->mq->Publish(ctx, {"raw", std::to_string(i)}, payloads[i]);
    ASSERT_TRUE(st) << st.error().text();
  }
  auto got = arrived(inbox, payloads.size());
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
  auto got = arrived(inbox, 1);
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
  ASSERT_EQ(arrived(a, 1).size(), 1u);
  auto gotB = arrived(b, 1);
  ASSERT_EQ(gotB.size(), 1u);
  EXPECT_EQ(arrived(a, 1)[0].parts, (std::vector<std::string>{"a", "1", "x"}));
  EXPECT_EQ(gotB[0].payload, "to b");
  EXPECT_TRUE(gotB[0].parts.empty());  // split count 0

  ASSERT_TRUE(c->mq->UnSubscription(ctx, {"a", "#"}));
  ASSERT_TRUE(c->mq->Publish(ctx, {"a", "3"}, "after unsubscribe"));
  ASSERT_TRUE(c->mq->Publish(ctx, {"b", "4"}, "marker"));
  ASSERT_EQ(arrived(b, 2).size(), 2u);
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
  auto obs = observe(*c->mq);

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
  auto got = arrived(inbox, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "back");
  EXPECT_EQ(obs->connects, 2);
  EXPECT_EQ(obs->losts, 2);
  c->cleanUp();
}

// A driver keeps publishing while its broker is away. A message that
// reaches a new connection before its CONNECT packet makes the broker drop
// it as a protocol error, and the client's next attempt comes many seconds
// later: the attempts come 1 s, 5 s, 14 s and 30 s after the loss. With the
// broker back after 2 s, the attempt at 5 s must be the one that succeeds.
// (The race is narrow: without the guard this test still passes most runs.)
TEST_F(MqttTest, PublishingThroughAnOutageDoesNotSpoilTheReconnection) {
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);
  std::atomic<bool> publishing{true};
  std::atomic<int> notConnected{0};
  std::thread publisher([&] {
    const auto count = [&](common::Status st) {
      if (!st && st.error().text() == "The client is not currently connected.") ++notConnected;
    };
    while (publishing) c->mq->PublishAsync({"outage", "v"}, "v", count);
  });

  broker.stop();
  ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == 1; }));
  std::this_thread::sleep_for(2s);
  broker.start();
  const bool back = obs->waitUntil([&] { return obs->connects == 1; }, 8s);
  publishing = false;
  publisher.join();
  ASSERT_TRUE(back) << "not connected again 8 s after the broker came back";
  EXPECT_GT(notConnected, 0) << "a publish while no connection is accepted fails at once";

  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(ctx, {"after", "outage"}, -1, inbox.handler()));
  ASSERT_TRUE(c->mq->Publish(ctx, {"after", "outage"}, "back"));
  EXPECT_EQ(arrived(inbox, 1).size(), 1u);
  c->cleanUp();
}

// Subscribes again from its Connect routine, as an observer that does not
// know whether the connector renews subscriptions itself.
class ResubscribingObserver : public CountingObserver {
 public:
  ResubscribingObserver(mq::TopicParams topic, mq::Handler handler)
      : topic_(std::move(topic)), handler_(std::move(handler)) {}
  common::Status Connect(mq::MQ& mq) override {
    if (auto st = mq.Consume(ctx, topic_, -1, handler_); !st) return st;
    return CountingObserver::Connect(mq);
  }

 private:
  mq::TopicParams topic_;
  mq::Handler handler_;
};

// A subscription made before the broker restarts receives again after it,
// and every message reaches the handler once, also when an observer
// subscribes the same filter again.
TEST_F(MqttTest, SubscriptionsReceiveAgainAfterBrokerRestartsOncePerMessage) {
  Inbox plain, renewed;
  auto sub = connect();
  ASSERT_TRUE(sub) << sub.error().text();
  auto pub = connect();
  ASSERT_TRUE(pub) << pub.error().text();
  auto obs = std::make_shared<ResubscribingObserver>(mq::TopicParams{"renewed", "#"}, renewed.handler());
  sub->mq->Callback(obs);
  ASSERT_TRUE(sub->mq->Consume(ctx, {"plain", "+"}, -1, plain.handler()));
  ASSERT_TRUE(sub->mq->Consume(ctx, {"renewed", "#"}, -1, renewed.handler()));

  // Publishes numbered messages until one arrives on each subscription.
  // Messages published before the subscription reached the broker are lost
  // (QoS 0); that is why there are several, and why only duplicates count.
  int seq = 0;
  auto reachBoth = [&](size_t plainBefore, size_t renewedBefore) {
    for (int i = 0; i < 150; ++i) {
      std::string n = std::to_string(++seq);
      (void)pub->mq->Publish(ctx, {"plain", "x"}, n);
      (void)pub->mq->Publish(ctx, {"renewed", "y", "z"}, n);
      if (plain.waitFor(plainBefore + 1, 100ms) && renewed.waitFor(renewedBefore + 1, 100ms)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(reachBoth(0, 0));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    broker.stop();
    ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == round; }));
    broker.start();
    ASSERT_TRUE(obs->waitUntil([&] { return obs->connects == round; }));
    ASSERT_TRUE(reachBoth(plain.size(), renewed.size()));
  }
  // Let anything still on its way arrive, then look for a second delivery.
  std::this_thread::sleep_for(300ms);
  for (Inbox* inbox : {&plain, &renewed}) {
    auto got = inbox->all();
    std::set<std::string> distinct;
    for (const auto& m : got) distinct.insert(m.payload);
    EXPECT_EQ(distinct.size(), got.size()) << "a message reached the handler twice";
  }
  EXPECT_EQ(plain.all().back().topic, "plain/x");
  EXPECT_EQ(renewed.all().back().parts, (std::vector<std::string>{"renewed", "y", "z"}));
  sub->cleanUp();
  pub->cleanUp();
}

TEST_F(MqttTest, CleanUpDisconnectsAndStopsReconnecting) {
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);
  c->cleanUp();
  c->cleanUp();  // a second run is harmless
  EXPECT_FALSE(c->mq->Publish(ctx, {"after", "cleanup"}, "x"));
  broker.stop();
  broker.start();
  std::this_thread::sleep_for(1500ms);  // past the first reconnect attempt
  EXPECT_EQ(obs->connects, 0);
  EXPECT_EQ(obs->losts, 0);  // a deliberate disconnect is no loss
}

// With the broker away the client keeps retrying; the clean-up ends that too.
TEST_F(MqttTest, CleanUpWhileTheBrokerIsAwayStopsReconnecting) {
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);
  broker.stop();
  ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == 1; }));
  c->cleanUp();
  broker.start();
  std::this_thread::sleep_for(1500ms);  // past the first reconnect attempt
  EXPECT_EQ(obs->connects, 0);
  EXPECT_FALSE(c->mq->Publish(ctx, {"after", "cleanup"}, "x"));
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

// The asynchronous form reports a written message through its callback,
// and a broker that is away at once, with the text the waiting form gives.
TEST_F(MqttTest, AsyncPublishReportsWrittenAndRefused) {
  Inbox inbox;
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);
  ASSERT_TRUE(c->mq->Consume(ctx, {"async", "#"}, -1, inbox.handler()));

  const std::string payload("\0async\xff", 7);
  Tally tally;
  c->mq->PublishAsync({"async", "1"}, payload, tally.done());
  ASSERT_TRUE(tally.waitForTotal(1));
  EXPECT_EQ(tally.ok(), 1);
  auto got = arrived(inbox, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "async/1");
  EXPECT_EQ(got[0].payload, payload);

  broker.stop();
  ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == 1; }));
  auto waiting = c->mq->Publish(ctx, {"async", "2"}, "x");
  ASSERT_FALSE(waiting);
  EXPECT_FALSE(waiting.error().text().empty());
  std::optional<common::Status> refused;
  c->mq->PublishAsync({"async", "2"}, "x", [&](common::Status st) { refused = st; });
  ASSERT_TRUE(refused.has_value()) << "the refusal was not reported before returning";
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), waiting.error().text());

  broker.start();
  ASSERT_TRUE(obs->waitUntil([&] { return obs->connects == 1; }));
  c->mq->PublishAsync({"async", "3"}, "back", tally.done());
  ASSERT_TRUE(tally.waitForTotal(2));
  EXPECT_EQ(tally.ok(), 2);
  c->cleanUp();
}

// The way a device's point and its success line go out: several threads
// publish without waiting, and each report publishes again. Reports may run
// on a thread that writes other threads' messages too; none may run twice or
// inside another, and each thread's messages keep their order, a follow-up
// after the message it reports.
TEST_F(MqttTest, ReportsThatPublishAgainKeepEveryThreadsOrder) {
  testsupport::TempDir dir;
  testsupport::Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-t", "chain/#"};
  sub.stdoutPath = dir.file("received");
  testsupport::Process subscriber(sub);
  auto c = connect();
  ASSERT_TRUE(c) << c.error().text();
  auto receivedLines = [&] { return linesOf(dir.file("received")); };
  ASSERT_TRUE(probeComesThrough(*c->mq, {"chain", "probe"}, "p", dir.file("received")));
  constexpr int kThreads = 3, kEach = 400;
  Tally lines;
  std::atomic<int> pointReports{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      const std::string who = std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        c->mq->PublishAsync({"chain", who, "point"}, std::to_string(i), [&, who, i](common::Status st) {
          EXPECT_TRUE(st) << st.error().text();
          pointReports.fetch_add(1);
          c->mq->PublishAsync({"chain", who, "line"}, std::to_string(i), lines.done());
        });
      }
    });
  }
  for (auto& p : publishers) p.join();
  ASSERT_TRUE(lines.waitForTotal(kThreads * kEach));
  EXPECT_EQ(pointReports.load(), kThreads * kEach);
  EXPECT_EQ(lines.ok(), kThreads * kEach) << testing::PrintToString(lines.errors());

  std::vector<std::string> received;
  auto chained = [&] {
    received = receivedLines();
    std::erase_if(received, [](const std::string& r) { return r.rfind("chain/probe ", 0) == 0; });
    return received.size() >= 2u * kThreads * kEach;
  };
  ASSERT_TRUE(testsupport::waitFor(chained, 10s));
  EXPECT_EQ(received.size(), 2u * kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    const std::string point = "chain/" + std::to_string(t) + "/point ";
    const std::string line = "chain/" + std::to_string(t) + "/line ";
    int nextPoint = 0, nextLine = 0;
    for (const auto& r : received) {
      if (r.rfind(point, 0) == 0) {
        ASSERT_EQ(r.substr(point.size()), std::to_string(nextPoint)) << "thread " << t;
        ++nextPoint;
      } else if (r.rfind(line, 0) == 0) {
        ASSERT_EQ(r.substr(line.size()), std::to_string(nextLine)) << "thread " << t;
        ASSERT_LT(nextLine, nextPoint) << "a follow-up overtook the message it reports, thread " << t;
        ++nextLine;
      }
    }
    EXPECT_EQ(nextPoint, kEach);
    EXPECT_EQ(nextLine, kEach);
  }
  c->cleanUp();
}

// Messages published while the broker does not read wait for it, far more
// than the sockets on the way hold, and go out in the order they were
// published once it reads again.
TEST_F(MqttTest, MessagesWaitingForASlowBrokerKeepTheirOrder) {
  testsupport::TempDir dir;
  testsupport::Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "slow/#"};
  sub.stdoutPath = dir.file("received");
  testsupport::Process subscriber(sub);
  testsupport::Proxy proxy(broker.port());
  auto c = connect(proxy.port());
  ASSERT_TRUE(c) << c.error().text();
  auto received = [&] {
    std::vector<int> numbers;
    for (const std::string& line : linesOf(dir.file("received"))) numbers.push_back(std::stoi(line));
    return numbers;
  };
  ASSERT_TRUE(probeComesThrough(*c->mq, {"slow", "probe"}, "-1", dir.file("received")));
  proxy.stall();
  constexpr int kCount = 300;
  Tally tally;
  for (int i = 0; i < kCount; ++i)
    c->mq->PublishAsync({"slow", "n"}, std::to_string(i) + " " + std::string(64 * 1024, '.'), tally.done());
  proxy.resume();
  ASSERT_TRUE(tally.waitForTotal(kCount));
  EXPECT_EQ(tally.ok(), kCount) << testing::PrintToString(tally.errors());
  std::vector<int> numbered;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        numbered = received();
        std::erase(numbered, -1);  // the probes
        return numbered.size() >= kCount;
      },
      20s));
  std::vector<int> want(kCount);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(numbered, want);
  c->cleanUp();
}

// A broker that stops reading: messages handed over but not yet written are
// bounded, and beyond the bound both forms are refused at once. Once it
// reads again everything taken is written; if instead the connection ends,
// every message still waiting is reported failed.
TEST_F(MqttTest, UnwrittenMessagesAreBounded) {
  testsupport::Proxy proxy(broker.port());
  auto c = connect(proxy.port());
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);

  proxy.stall();
  Tally tally;
  const Filled filled = fillUntilRefused(*c->mq, tally, "bound");
  ASSERT_LT(filled.taken, 5000) << "never refused";
  EXPECT_GE(filled.taken, 1023) << "refused before the 64 MiB budget was used";
  ASSERT_EQ(tally.failed(), filled.refused);
  const std::string refusal = tally.errors().at(0);
  EXPECT_NE(refusal.find("MQTT publish refused"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("limit 50000 messages or 67108864 bytes"), std::string::npos) << refusal;
  auto [deadlineCtx, cancel] = ctx.withTimeout(30s);
  auto waiting = c->mq->Publish(deadlineCtx, {"bound", "waiting"}, std::string(64 * 1024, 'w'));
  cancel();
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().text().find("MQTT publish refused"), std::string::npos) << waiting.error().text();

  proxy.resume();
  ASSERT_TRUE(tally.waitForTotal(filled.taken + filled.refused));
  EXPECT_EQ(tally.ok(), filled.taken);
  EXPECT_TRUE(c->mq->Publish(ctx, {"bound", "after"}, "x"));

  // Filled again, then the connection is cut: the waiting ones fail with the loss.
  proxy.stall();
  Tally second;
  const Filled again = fillUntilRefused(*c->mq, second, "bound");
  ASSERT_LT(again.taken, 5000);
  proxy.cut();
  ASSERT_TRUE(second.waitForTotal(again.taken + again.refused));
  ASSERT_TRUE(obs->waitUntil([&] { return obs->losts == 1; }));
  auto errors = second.errors();
  EXPECT_EQ(second.ok() + second.failed(), again.taken + again.refused);
  EXPECT_GE(second.failed() - again.refused, 1000);
  const auto lost = std::count_if(errors.begin(), errors.end(),
                                  [](const std::string& e) { return e.starts_with("connection lost"); });
  EXPECT_EQ(lost, second.failed() - again.refused);  // all but the refusals

  proxy.restore();
  proxy.resume();
  ASSERT_TRUE(obs->waitUntil([&] { return obs->connects == 1; }, 20s));
  EXPECT_TRUE(c->mq->Publish(ctx, {"bound", "reconnected"}, "x"));
  c->cleanUp();
}

// The clean-up does not wait for a broker that stopped reading: it ends the
// connection after its grace time and reports the waiting messages failed.
TEST_F(MqttTest, CleanUpEndsAStalledConnection) {
  testsupport::Proxy proxy(broker.port());
  auto c = connect(proxy.port());
  ASSERT_TRUE(c) << c.error().text();
  auto obs = observe(*c->mq);

  proxy.stall();
  Tally tally;
  const std::string payload(64 * 1024, 'q');
  constexpr int kMessages = 300;  // more than the sockets between client and relay hold
  for (int i = 0; i < kMessages; ++i) c->mq->PublishAsync({"stalled", std::to_string(i)}, payload, tally.done());
  c->cleanUp();
  EXPECT_EQ(tally.ok() + tally.failed(), kMessages);  // every callback ran, once
  EXPECT_GT(tally.failed(), 0);
  for (const auto& e : tally.errors()) EXPECT_EQ(e, "MQTT connection closed");
  EXPECT_EQ(obs->losts, 0);
}

}  // namespace
