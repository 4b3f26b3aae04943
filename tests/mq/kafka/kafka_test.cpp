// The Kafka connector against librdkafka's mock cluster: a real Kafka
// protocol peer on loopback, created by each test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "message_collector.h"
#include "mock_cluster.h"
#include "mq/kafka/kafka.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kafkatest::MockCluster;

mq::KafkaConfig configFor(const MockCluster& cluster) {
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster.bootstraps()};
  return cfg;
}

mq::Connector connect(const mq::KafkaConfig& cfg) {
  auto c = mq::NewKafkaClient(cfg);
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

using Inbox = testsupport::MessageCollector;
constexpr auto kArrival = 15s;

// Creates the topic "data" and gives the configuration of the consumer group
// "ravik" on it; `fromBeginning`: the group starts at the beginning of the
// topic rather than its end.
mq::KafkaConfig groupOnData(MockCluster& cluster, int partitions, bool fromBeginning = true) {
  cluster.createTopic("data", partitions);
  auto cfg = configFor(cluster);
  cfg.GroupID = "ravik";
  if (fromBeginning) kafkatest::commitOffsets(cluster.bootstraps(), cfg.GroupID, "data", partitions, 0);
  return cfg;
}

// Records the observer calls with their times.
struct Recorder : mq::Callback {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> calls;
  std::function<void(mq::MQ&)> onConnect;

  common::Status Connect(mq::MQ& mq) override {
    if (onConnect) onConnect(mq);
    add("Connect");
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    add("Lost");
    return {};
  }
  void add(const char* what) {
    std::lock_guard l(mu);
    calls.emplace_back(what, Clock::now());
    cv.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return calls.size() >= n; });
  }
};

TEST(KafkaPublish, FirstParameterIsTopicAndTheRestTheKey) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  cluster.createTopic("logs", 1);
  auto conn = connect(configFor(cluster));
  auto ctx = common::Context::background();

  ASSERT_TRUE(conn.mq->Publish(ctx, {"data", "P", "T", "D"}, R"({"v":1})"));
  ASSERT_TRUE(conn.mq->Publish(ctx, {"logs"}, "only"));
  ASSERT_TRUE(conn.mq->Publish(ctx, {"logs", "P", "info", "T", "D"}, "line"));

  auto data = kafkatest::readTopic(cluster.bootstraps(), "data", 1, 1);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].key, "P/T/D");
  EXPECT_EQ(data[0].value, R"({"v":1})");

  auto logs = kafkatest::readTopic(cluster.bootstraps(), "logs", 1, 2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].key, "logs");
  EXPECT_EQ(logs[0].value, "only");
  EXPECT_EQ(logs[1].key, "P/info/T/D");
  EXPECT_EQ(logs[1].value, "line");
  conn.cleanUp();
}

TEST(KafkaPublish, ManyThreadsPublishAtOnce) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto cfg = configFor(cluster);
  cfg.Version = "2.8.0";
  auto conn = connect(cfg);

  constexpr int threads = 8, each = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto id = std::to_string(t) + "-" + std::to_string(i);
        if (!conn.mq->Publish(common::Context::background(), {"data", "P", "T", id}, id)) ++failures;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures, 0);

  auto got = kafkatest::readTopic(cluster.bootstraps(), "data", 1, threads * each);
  ASSERT_EQ(got.size(), size_t(threads * each));
  std::set<std::string> values;
  for (const auto& r : got) {
    EXPECT_EQ(r.key, "P/T/" + r.value);
    values.insert(r.value);
  }
  EXPECT_EQ(values.size(), size_t(threads * each));
  conn.cleanUp();
}

TEST(KafkaPublish, HashBalancersKeepEachKeyOnOnePartition) {
  MockCluster cluster;
  for (std::string balancer : {"Hash", "ReferenceHash", "CRC32Balancer", "Murmur2Balancer"}) {
    SCOPED_TRACE(balancer);
    std::string topic = "spread-" + balancer;
    cluster.createTopic(topic, 4);
    auto cfg = configFor(cluster);
    cfg.Balancer = balancer;
    auto conn = connect(cfg);
    for (int i = 0; i < 8; ++i)
      for (const char* dev : {"D1", "D2"}) ASSERT_TRUE(conn.mq->Publish({}, {topic, "P", "T", dev}, dev));
    auto got = kafkatest::readTopic(cluster.bootstraps(), topic, 4, 16);
    ASSERT_EQ(got.size(), 16u);
    std::map<std::string, std::set<int32_t>> partitionsOf;
    for (const auto& r : got) partitionsOf[r.key].insert(r.partition);
    EXPECT_EQ(partitionsOf["P/T/D1"].size(), 1u);
    EXPECT_EQ(partitionsOf["P/T/D2"].size(), 1u);
    conn.cleanUp();
  }
}

TEST(KafkaPublish, ConfiguredPartitionIsUsedForEveryMessage) {
  MockCluster cluster;
  cluster.createTopic("data", 4);
  auto cfg = configFor(cluster);
  cfg.Partition = 2;
  auto conn = connect(cfg);
  for (const char* dev : {"D1", "D2", "D3", "D4", "D5"})
    ASSERT_TRUE(conn.mq->Publish({}, {"data", "P", "T", dev}, dev));
  auto got = kafkatest::readTopic(cluster.bootstraps(), "data", 4, 5);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) EXPECT_EQ(r.partition, 2) << r.key;
  conn.cleanUp();
}

TEST(KafkaPublish, DeadlineEndsTheWaitWhenTheBrokerIsGone) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto conn = connect(configFor(cluster));
  ASSERT_TRUE(conn.mq->Publish({}, {"data", "P"}, "before"));

  cluster.setBrokerDown(true);
  auto [ctx, cancel] = common::Context::background().withTimeout(500ms);
  auto st = conn.mq->Publish(ctx, {"data", "P"}, "while down");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "发送消息错误:context deadline exceeded");

  // A context whose deadline has passed sends nothing.
  auto [expired, cancel2] = common::Context::background().withTimeout(-1s);
  st = conn.mq->Publish(expired, {"data", "P"}, "late");
  cancel2();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "发送消息错误:context deadline exceeded");

  cluster.setBrokerDown(false);
  conn.cleanUp();
}

// The outcomes of asynchronous publishes, one slot per message.
struct Outcomes {
  explicit Outcomes(size_t n) : status(n), back(n), calls(n) {}

  mq::ReturningDone doneFor(size_t i) {
    return [this, i](common::Status st, std::optional<mq::Unsent> u) {
      std::lock_guard l(mu);
      status[i] = std::move(st);
      back[i] = std::move(u);
      if (++calls[i] == 1) ++finished;
      cv.notify_all();
    };
  }
  mq::PublishDone asyncDoneFor(size_t i) {
    return [done = doneFor(i)](common::Status st) { done(std::move(st), std::nullopt); };
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return finished >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<common::Status> status;
  std::vector<std::optional<mq::Unsent>> back;
  std::vector<int> calls;
  size_t finished = 0;
};

// Publishers that do not wait, one key each, while the broker fails some
// produce requests with a retriable error and answers them late: the
// requests behind a failed one must not overtake it on its retry.
TEST(KafkaPublishAsync, EveryMessageArrivesInTheOrderOfItsKeyThroughRetries) {
  MockCluster cluster;
  cluster.createTopic("data", 2);
  auto conn = connect(configFor(cluster));
  ASSERT_TRUE(conn.mq->Publish({}, {"data", "warm-up"}, "w"));  // the producer knows the partitions

  constexpr int keys = 4, each = 500;
  Outcomes out(keys * each);
  constexpr int notEnoughReplicas = 19;  // retriable, the message not written
  std::vector<std::thread> publishers;
  for (int k = 0; k < keys; ++k)
    publishers.emplace_back([&, k] {
      for (int i = 0; i < each; ++i) {
        const size_t slot = k * each + i;
        // Half the keys through each way of publishing without waiting.
        if (k % 2)
          conn.mq->PublishReturning({"data", "P", "T", "D" + std::to_string(k)}, std::to_string(i), out.doneFor(slot));
        else
          conn.mq->PublishAsync({"data", "P", "T", "D" + std::to_string(k)}, std::to_string(i), out.asyncDoneFor(slot));
        if (i == each / 4 && k == 0)
          cluster.failRequests(MockCluster::produceRequest, {notEnoughReplicas, notEnoughReplicas}, 200ms);
        if (i % 50 == 0) std::this_thread::sleep_for(5ms);  // spread over several requests
      }
    });
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(out.waitFor(keys * each, 30s));
  for (size_t i = 0; i < out.status.size(); ++i) {
    ASSERT_TRUE(out.status[i]) << i << ": " << out.status[i].error().text();
    EXPECT_EQ(out.calls[i], 1) << i;
    EXPECT_FALSE(out.back[i]) << i;
  }

  auto got = kafkatest::readTopic(cluster.bootstraps(), "data", 2, keys * each + 1);
  std::map<std::string, std::vector<int>> byKey;
  for (const auto& r : got)
    if (r.key != "warm-up") byKey[r.key].push_back(std::stoi(r.value));
  ASSERT_EQ(byKey.size(), size_t(keys));
  std::vector<int> expected(each);
  for (int i = 0; i < each; ++i) expected[i] = i;
  for (const auto& [key, values] : byKey) EXPECT_EQ(values, expected) << key;
  EXPECT_EQ(cluster.pendingErrors(MockCluster::produceRequest), 0u);  // the failures did happen
  conn.cleanUp();
}

// A broker's refusal reaches `done` as the refusal it is, without the
// message; refusals before anything is sent reach it before the call
// returns.
TEST(KafkaPublishAsync, RefusalsReachDoneWithTheTextsOfPublish) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto conn = connect(configFor(cluster));
  ASSERT_TRUE(conn.mq->Publish({}, {"data", "warm-up"}, "w"));

  constexpr int messageTooLarge = 10;
  cluster.failRequests(MockCluster::produceRequest, {messageTooLarge});
  Outcomes out(2);
  conn.mq->PublishReturning({"data", "P", "T", "D"}, "refused", out.doneFor(0));
  ASSERT_TRUE(out.waitFor(1, 10s));
  {
    std::lock_guard l(out.mu);
    ASSERT_EQ(out.calls[0], 1);
    ASSERT_FALSE(out.status[0]);
    EXPECT_EQ(out.status[0].error().text(), "发送消息错误:Broker: Message size too large");
    EXPECT_FALSE(mq::isConnectionError(out.status[0].error()));
    EXPECT_FALSE(out.back[0]);
  }
  // The broker takes the next one.
  conn.mq->PublishAsync({"data", "P", "T", "D"}, "taken", out.asyncDoneFor(1));
  ASSERT_TRUE(out.waitFor(2, 10s));
  EXPECT_TRUE(out.status[1]) << out.status[1].error().text();

  struct Case {
    mq::TopicParams topic;
    bool closed;
    const char* text;
  };
  for (const Case& c : {Case{{}, false, "topic为空"}, Case{{"data", "P"}, true, "客户端为空"}}) {
    if (c.closed) conn.cleanUp();
    for (bool returning : {false, true}) {
      Outcomes now(1);
      if (returning)
        conn.mq->PublishReturning(c.topic, "x", now.doneFor(0));
      else
        conn.mq->PublishAsync(c.topic, "x", now.asyncDoneFor(0));
      ASSERT_EQ(now.calls[0], 1) << c.text;  // before the call returned
      ASSERT_FALSE(now.status[0]);
      EXPECT_EQ(now.status[0].error().text(), c.text);
      EXPECT_FALSE(now.back[0]);
    }
  }
}

// With the broker away the producer's queue fills: the message that finds
// it full comes back at once, marked as a connection failure. Closing the
// connector then ends every message still queued, each handed back whole.
TEST(KafkaPublishAsync, FullQueueAndCloseHandEveryMessageBack) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto conn = connect(configFor(cluster));
  ASSERT_TRUE(conn.mq->Publish({}, {"data", "warm-up"}, "w"));
  cluster.setBrokerDown(true);

  constexpr size_t limit = 150000;  // librdkafka queues 100,000 messages
  Outcomes out(limit);
  size_t sent = 0;
  for (; sent < limit; ++sent) {
    conn.mq->PublishReturning({"data", "P", "T", "D"}, "m" + std::to_string(sent), out.doneFor(sent));
    std::lock_guard l(out.mu);
    if (out.calls[sent]) break;  // refused before the call returned
  }
  ASSERT_LT(sent, limit);
  {
    std::lock_guard l(out.mu);
    ASSERT_FALSE(out.status[sent]);
    EXPECT_EQ(out.status[sent].error().text(), "发送消息错误:Local: Queue full");
    EXPECT_TRUE(mq::isConnectionError(out.status[sent].error()));
    ASSERT_TRUE(out.back[sent]);
    EXPECT_EQ(out.back[sent]->topic, (mq::TopicParams{"data", "P/T/D"}));
    EXPECT_EQ(out.back[sent]->payload, "m" + std::to_string(sent));
    EXPECT_EQ(out.finished, 1u);  // the queued ones wait for the broker
  }

  conn.cleanUp();
  std::lock_guard l(out.mu);
  for (size_t i = 0; i <= sent; ++i) {
    ASSERT_EQ(out.calls[i], 1) << i;
    ASSERT_FALSE(out.status[i]) << i;
    ASSERT_TRUE(mq::isConnectionError(out.status[i].error())) << i << ": " << out.status[i].error().text();
    ASSERT_TRUE(out.back[i]) << i;
    ASSERT_EQ(out.back[i]->payload, "m" + std::to_string(i));
  }
}

// In librdkafka's fatal state (here: the cluster refuses the idempotent
// producer its id) every message fails; the connector replaces the
// producer, and publishing goes on.
TEST(KafkaPublish, ProducerInFatalStateIsReplaced) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto conn = connect(configFor(cluster));
  constexpr int clusterAuthorizationFailed = 31;
  cluster.failRequests(MockCluster::initProducerIdRequest, {clusterAuthorizationFailed});
  auto st = conn.mq->Publish({}, {"data", "P"}, "failed");
  ASSERT_FALSE(st);
  // The message can be sent again by the next producer.
  EXPECT_TRUE(mq::isConnectionError(st.error())) << st.error().text();

  common::Status last;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        last = conn.mq->Publish({}, {"data", "P"}, "again");
        return bool(last);
      },
      15s, 200ms))
      << last.error().text();
  auto got = kafkatest::readTopic(cluster.bootstraps(), "data", 1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "again");
  conn.cleanUp();
}

TEST(KafkaConnector, ErrorsOfTheInterface) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto conn = connect(configFor(cluster));  // no GroupID
  auto ctx = common::Context::background();
  Inbox inbox;

  for (auto st : {conn.mq->Publish(ctx, {}, "x"), conn.mq->Consume(ctx, {}, -1, inbox.handler()),
                  conn.mq->UnSubscription(ctx, {})}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "topic为空");
  }
  EXPECT_TRUE(conn.mq->UnSubscription(ctx, {"data", "#"}));

  auto st = conn.mq->Consume(ctx, {"data", "#"}, -1, inbox.handler());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("创建消费者错误:")) << st.error().text();

  conn.cleanUp();
  conn.cleanUp();  // runs once
  st = conn.mq->Publish(ctx, {"data", "P"}, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "客户端为空");
}

TEST(KafkaCreate, NoBrokerAnswering) {
  mq::KafkaConfig cfg;
  cfg.Brokers = {"127.0.0.1:" + std::to_string(testsupport::freePort())};
  auto r = mq::NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("创建kafka客户端错误:")) << r.error().text();
}

TEST(KafkaConsume, FilterPassesMatchesAndEveryMessageIsCommitted) {
  MockCluster cluster;
  auto cfg = groupOnData(cluster, 1);
  auto conn = connect(cfg);

  const std::vector<std::pair<mq::TopicParams, std::string>> sent = {
      {{"data", "P", "T", "D"}, "m1"}, {{"data", "P", "X", "D"}, "n1"}, {{"data", "Q", "T", "E", "F"}, "m2"},
      {{"data", "P", "T"}, "n2"},      {{"data", "P"}, "n3"},           {{"data", "R", "T", "D"}, "m3"},
  };
  for (const auto& [params, payload] : sent) ASSERT_TRUE(conn.mq->Publish({}, params, payload));

  Inbox inbox;
  auto [ctx, cancel] = common::Context::background().withCancel();
  ASSERT_TRUE(conn.mq->Consume(ctx, {"data", "+", "T", "#"}, 3, inbox.handler()));
  ASSERT_TRUE(inbox.waitFor(3, kArrival));
  cancel();

  auto got = inbox.all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].topic, "data/P/T/D");
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{"data", "P", "T/D"}));
  EXPECT_EQ(got[0].payload, "m1");
  EXPECT_EQ(got[1].topic, "data/Q/T/E/F");
  EXPECT_EQ(got[1].parts, (std::vector<std::string>{"data", "Q", "T/E/F"}));
  EXPECT_EQ(got[1].payload, "m2");
  EXPECT_EQ(got[2].payload, "m3");

  // Skipped messages are committed with the rest when the consumption ends.
  int64_t committed = -1;
  for (auto until = Clock::now() + 10s; Clock::now() < until && committed != 6; std::this_thread::sleep_for(100ms))
    committed = kafkatest::committedOffset(cluster.bootstraps(), cfg.GroupID, "data", 0);
  EXPECT_EQ(committed, 6);
  conn.cleanUp();
}

TEST(KafkaConsume, ObserversHearLossThenConnectAboutASecondLaterAndMaySubscribeAgain) {
  MockCluster cluster;
  auto cfg = groupOnData(cluster, 1);
  auto conn = connect(cfg);

  Inbox again;
  auto [resubCtx, resubCancel] = common::Context::background().withCancel();
  auto rec = std::make_shared<Recorder>();
  // What an observer does with the news: subscribe again, from inside the
  // connect routine.
  rec->onConnect = [&, resubCtx = resubCtx](mq::MQ& mq) {
    auto st = mq.Consume(resubCtx, {"data", "#"}, -1, again.handler());
    EXPECT_TRUE(st) << st.error().text();
  };
  conn.mq->Callback(rec);

  Inbox first;
  auto [ctx, cancel] = common::Context::background().withCancel();
  ASSERT_TRUE(conn.mq->Publish({}, {"data", "hello"}, "h"));
  ASSERT_TRUE(conn.mq->Consume(ctx, {"data", "#"}, -1, first.handler()));
  ASSERT_TRUE(first.waitFor(1, kArrival));  // the group has its partitions
  auto ended = Clock::now();
  cancel();

  ASSERT_TRUE(rec->waitFor(2));
  {
    std::lock_guard l(rec->mu);
    EXPECT_EQ(rec->calls[0].first, "Lost");
    EXPECT_EQ(rec->calls[1].first, "Connect");
    auto delay = rec->calls[0].second - ended;
    EXPECT_GE(delay, 900ms);
    EXPECT_LT(delay, 5s);
  }

  // The new subscription is running (the consumer group itself rejoins
  // slowly on the mock cluster, which keeps a departed member until its
  // session times out). The clean-up ends it without telling anyone: all
  // tasks are over when it returns.
  conn.cleanUp();
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->calls.size(), 2u);
  resubCancel();
}

TEST(KafkaConsume, BrokerLossEndsTheConsumptionAndObserversAreTold) {
  MockCluster cluster;
  auto cfg = groupOnData(cluster, 1, false);
  auto conn = connect(cfg);
  auto rec = std::make_shared<Recorder>();
  conn.mq->Callback(rec);

  Inbox inbox;
  ASSERT_TRUE(conn.mq->Consume(common::Context::background(), {"data", "#"}, -1, inbox.handler()));
  std::this_thread::sleep_for(500ms);
  cluster.setBrokerDown(true);
  ASSERT_TRUE(rec->waitFor(2, 20s));
  std::lock_guard l(rec->mu);
  EXPECT_EQ(rec->calls[0].first, "Lost");
  EXPECT_EQ(rec->calls[1].first, "Connect");
}

// While the caller's context lives, a consumption that the broker's loss
// ended runs again once the broker is back. The new group starts at the
// last committed offset, behind what the handler has seen; those messages
// are not handed over a second time.
TEST(KafkaConsume, ConsumptionRunsAgainAfterTheBrokerIsBackWithoutSecondDeliveries) {
  MockCluster cluster;
  auto cfg = groupOnData(cluster, 2);
  auto conn = connect(cfg);
  auto rec = std::make_shared<Recorder>();
  conn.mq->Callback(rec);

  Inbox inbox;
  auto [ctx, cancel] = common::Context::background().withCancel();
  ASSERT_TRUE(conn.mq->Consume(ctx, {"data", "#"}, -1, inbox.handler()));
  int sent = 0;
  auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string m = std::to_string(++sent);
      bool ok = false;
      for (int attempt = 0; attempt < 100 && !ok; ++attempt) {
        ok = bool(conn.mq->Publish({}, {"data", "P", m}, m));  // the key spreads them over both partitions
        if (!ok) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(ok) << m;
    }
  };
  publish(10);
  ASSERT_TRUE(inbox.waitFor(10, kArrival));

  cluster.setBrokerDown(true);
  ASSERT_TRUE(rec->waitFor(2, 20s));  // the consumption ended and the observers know
  cluster.setBrokerDown(false);
  publish(10);
  ASSERT_TRUE(inbox.waitFor(20, 90s)) << inbox.all().size();
  std::this_thread::sleep_for(1s);  // anything read again would arrive by now
  cancel();

  std::multiset<std::string> got;
  for (const auto& m : inbox.all()) got.insert(m.payload);
  EXPECT_EQ(got.size(), 20u);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(got.count(std::to_string(i)), 1u) << i;
  conn.cleanUp();
}

}  // namespace
