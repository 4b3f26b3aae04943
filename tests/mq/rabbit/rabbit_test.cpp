// The AMQP connector against a real rabbitmq-server started by the fixture.

#include "mq/rabbit/rabbit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "message_collector.h"
#include "probe.h"
#include "proxy.h"
#include "rabbitmq.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using rabbittest::Probe;
using testsupport::RabbitMQServer;
using Inbox = testsupport::MessageCollector;

// The broker offers a short heartbeat so that an idle connection that does
// not answer heartbeats is found out within seconds.
constexpr int kBrokerHeartbeat = 2;

class RabbitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      RabbitMQServer::Options options;
      options.heartbeatSeconds = kBrokerHeartbeat;
      broker_ = &RabbitMQServer::shared(options);
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  void SetUp() override { ASSERT_NE(broker_, nullptr) << startError_; }

  static mq::RabbitMQConfig config(const std::string& exchange = "", const std::string& queue = "") {
    mq::RabbitMQConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->port();
    cfg.Username = RabbitMQServer::user();
    cfg.Password = RabbitMQServer::password();
    cfg.Exchange = exchange;
    cfg.Queue = queue;
    return cfg;
  }
  static mq::Connector connect(const mq::RabbitMQConfig& cfg) {
    auto c = mq::NewRabbitClient(cfg);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  static Probe probe() { return Probe(broker_->host(), broker_->port()); }
  // True once the (auto-delete) queue is gone, false after 5 s.
  static bool queueGone(Probe& p, const std::string& queue) {
    return testsupport::waitFor([&] { return !p.queueExists(queue); }, 5s, 100ms);
  }
  // A connection that reaches the broker through `proxy`.
  static mq::Connector connectThrough(const testsupport::Proxy& proxy, mq::RabbitMQConfig cfg) {
    cfg.Port = proxy.port();
    return connect(cfg);
  }

  static common::Context with(const std::string& key, std::string value, const common::Context& ctx = {}) {
    return ctx.withValue(common::ContextKey::plain(key), std::move(value));
  }

  static inline RabbitMQServer* broker_ = nullptr;
  static inline std::string startError_;
};

TEST_F(RabbitTest, PublishReachesTheBoundQueueByteForByte) {
  Probe p = probe();
  p.declareTopicExchange("pub.configured");
  p.declareTopicExchange("pub.context");
  p.declareBoundQueue("pub.q.configured", "pub.configured", "data.P.T.D");
  p.declareBoundQueue("pub.q.context", "pub.context", "data.P.T.D");
  auto c = connect(config("pub.configured"));

  // Every byte value, some UTF-8, and a JSON-looking text.
  std::string body;
  for (int i = 0; i < 256; ++i) body.push_back(static_cast<char>(i));
  body += "{\"温度\":21.5}";

  struct Case {
    const char* name;
    common::Context ctx;
    const char* queue;
  };
  const Case cases[] = {
      {"configured exchange", common::Context{}, "pub.q.configured"},
      {"context exchange wins", with("exchange", "pub.context"), "pub.q.context"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c.mq->Publish(tc.ctx, {"data", "P", "T", "D"}, body));
    auto m = p.get(tc.queue);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->routingKey, "data.P.T.D");
    EXPECT_EQ(m->body, body);
    EXPECT_EQ(m->contentType, "text/plain");
    EXPECT_EQ(m->deliveryMode, 1);
  }
  // Each message went to one exchange only.
  EXPECT_FALSE(p.get("pub.q.configured", 300ms));
  EXPECT_FALSE(p.get("pub.q.context", 300ms));
  c.cleanUp();
}

TEST_F(RabbitTest, MissingExchangeOrQueueIsReported) {
  auto c = connect(config());
  const auto noop = [](const std::string&, const std::vector<std::string>&, std::string_view) {};
  const common::Context notAString = common::Context{}.withValue(common::ContextKey::plain("exchange"), 42);

  auto pub = c.mq->Publish({}, {"data", "P"}, "x");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "context exchange not found");
  pub = c.mq->Publish(notAString, {"data", "P"}, "x");
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().text(), "context exchange not found");

  auto sub = c.mq->Consume(with("exchange", "missing.queue"), {"a"}, -1, noop);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "context queue not found");
  sub = c.mq->Consume(with("queue", "missing.exchange"), {"a"}, -1, noop);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "context exchange not found");
  c.cleanUp();
}

TEST_F(RabbitTest, CreationFailuresCarryTheClientError) {
  mq::RabbitMQConfig refused = config();
  refused.Port = testsupport::freePort();  // nothing listens there
  auto r = mq::NewRabbitClient(refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "创建AMQP客户端错误: dial tcp 127.0.0.1:" + std::to_string(refused.Port) + ": connect: connection refused");

  mq::RabbitMQConfig wrong = config();
  wrong.Password = "not-the-password";
  r = mq::NewRabbitClient(wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("创建AMQP客户端错误: Exception (403) Reason: \"ACCESS_REFUSED"))
      << r.error().text();
  EXPECT_EQ(r.error().text().find(wrong.Password), std::string::npos);
}

TEST_F(RabbitTest, PasswordWithAddressCharactersWorks) {
  const std::string password = "p@ss:w/rd?#%41";
  broker_->addUser("ravik-at", password);
  mq::RabbitMQConfig cfg = config("pw.ex");
  cfg.Username = "ravik-at";
  cfg.Password = password;

  Probe p = probe();
  p.declareExchangeWithQueue("pw.ex", "pw.q", "#");
  auto c = connect(cfg);
  ASSERT_TRUE(c.mq->Publish({}, {"logs", "P", "info"}, "hello"));
  auto m = p.get("pw.q");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routingKey, "logs.P.info");
  EXPECT_EQ(m->body, "hello");
  EXPECT_EQ(cfg.DNS().find(password), std::string::npos);
  c.cleanUp();
}

TEST_F(RabbitTest, ConsumeSplitsTheRoutingKeyAndUnsubscribeCancelsTheConsumer) {
  auto c = connect(config());
  const auto ctx = with("queue", "split.q", with("exchange", "split.ex"));
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(ctx, {"a", "b", "c"}, 2, inbox.handler()));

  ASSERT_TRUE(c.mq->Publish(ctx, {"a", "b", "c"}, "payload-1"));
  ASSERT_TRUE(inbox.waitFor(1, 5s));
  auto got = inbox.all();
  EXPECT_EQ(got[0].topic, "a.b.c");
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{"a", "b.c"}));
  EXPECT_EQ(got[0].payload, "payload-1");

  // The queue is declared auto-delete: it disappears once its only consumer
  // is really cancelled on the channel where it runs.
  Probe p = probe();
  ASSERT_TRUE(p.queueExists("split.q"));
  ASSERT_TRUE(c.mq->UnSubscription(ctx, {"a", "b", "c"}));
  EXPECT_TRUE(queueGone(p, "split.q"));
  ASSERT_TRUE(c.mq->Publish(ctx, {"a", "b", "c"}, "payload-2"));
  EXPECT_FALSE(inbox.waitFor(2, 500ms));
  c.cleanUp();
}

TEST_F(RabbitTest, HandlerMayEndItsOwnSubscription) {
  auto c = connect(config("self.ex", "self.q"));
  std::atomic<int> calls{0};
  std::promise<common::Status> result;
  ASSERT_TRUE(c.mq->Consume({}, {"self", "#"}, -1,
                            [&](const std::string&, const std::vector<std::string>& parts, std::string_view) {
                              if (calls++ == 0) result.set_value(c.mq->UnSubscription({}, {"self", "#"}));
                              EXPECT_EQ(parts.front(), "self");
                            }));
  ASSERT_TRUE(c.mq->Publish({}, {"self", "x", "y"}, "1"));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  Probe p = probe();
  EXPECT_TRUE(queueGone(p, "self.q"));
  c.cleanUp();
}

TEST_F(RabbitTest, ManyThreadsPublishingLoseNothing) {
  Probe p = probe();
  p.declareExchangeWithQueue("many.ex", "many.q", "data.#");
  auto c = connect(config("many.ex"));

  constexpr int kThreads = 8, kEach = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!c.mq->Publish({}, {"data", "P", std::to_string(t), std::to_string(i)},
                           std::to_string(t) + "/" + std::to_string(i))) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto got = p.drain("many.q", kThreads * kEach, 20s);
  std::set<std::string> bodies;
  for (const auto& m : got) {
    bodies.insert(m.body);
    EXPECT_EQ(m.routingKey, "data.P." + m.body.substr(0, m.body.find('/')) + "." + m.body.substr(m.body.find('/') + 1));
  }
  EXPECT_EQ(got.size(), size_t(kThreads * kEach));
  EXPECT_EQ(bodies.size(), size_t(kThreads * kEach));
  c.cleanUp();
}

// A refused publish (no such exchange) makes the broker close the channel it
// came on; publishes to a good exchange must not be lost with it.
TEST_F(RabbitTest, RefusedExchangeDoesNotSwallowOtherPublishes) {
  Probe p = probe();
  p.declareExchangeWithQueue("good.ex", "good.q", "#");
  auto c = connect(config("good.ex"));
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(c.mq->Publish(with("exchange", "no.such.exchange"), {"x"}, "lost"));
    ASSERT_TRUE(c.mq->Publish({}, {"y"}, std::to_string(i)));
  }
  auto got = p.drain("good.q", kRounds, 10s);
  EXPECT_EQ(got.size(), size_t(kRounds));
  c.cleanUp();
}

// With publisher confirms a publish returns once the broker has taken the
// message: a missing exchange is a refusal reported by that publish (not a
// lost connection), and a cut connection is a connection failure that a
// buffer in front keeps.
TEST_F(RabbitTest, ConfirmedPublishesReportRefusalsAndLossesApart) {
  Probe p = probe();
  p.declareExchangeWithQueue("confirm.ex", "confirm.q", "#");
  testsupport::Proxy proxy(broker_->port());
  auto cfg = config("confirm.ex");
  cfg.Confirms = true;
  auto c = connectThrough(proxy, cfg);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.mq->Publish({}, {"k"}, std::to_string(i)));
  EXPECT_EQ(p.drain("confirm.q", 20, 5s).size(), 20u);

  auto refused = c.mq->Publish(with("exchange", "no.such.exchange"), {"k"}, "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("NOT_FOUND"), std::string::npos) << refused.error().text();
  EXPECT_FALSE(mq::isConnectionError(refused.error()));
  ASSERT_TRUE(c.mq->Publish({}, {"k"}, "after the refusal"));
  ASSERT_TRUE(p.get("confirm.q"));

  proxy.cut();
  common::Status st;
  for (int i = 0; i < 100 && st; ++i) {
    st = c.mq->Publish({}, {"k"}, "lost");
    if (st) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(mq::isConnectionError(st.error())) << st.error().text();
  c.cleanUp();
}

TEST_F(RabbitTest, IdleConnectionIsKeptAliveByHeartbeats) {
  Probe p = probe();
  p.declareExchangeWithQueue("idle.ex", "idle.q", "#");
  auto c = connect(config("idle.ex"));
  auto ports = [&] {
    auto r = broker_->ctl({"list_connections", "peer_port"});
    return r.out;
  };
  const std::string first = ports();
  // Without heartbeats the broker drops the connection after two periods.
  std::this_thread::sleep_for(std::chrono::seconds(3 * kBrokerHeartbeat));
  ASSERT_TRUE(c.mq->Publish({}, {"still", "here"}, "1"));
  EXPECT_TRUE(p.get("idle.q"));
  EXPECT_EQ(ports(), first) << "the connection was replaced";
  c.cleanUp();
}

// The broker closing the connection (an operator, a restart): publishing
// carries on over a new connection, and anything that failed meanwhile
// failed with the clear text.
TEST_F(RabbitTest, BrokerClosingTheConnectionIsFollowedByANewOne) {
  Probe p = probe();
  p.declareTopicExchange("closed-by-broker.ex");
  auto c = connect(config("closed-by-broker.ex"));
  ASSERT_TRUE(c.mq->Publish({}, {"a"}, "before"));
  ASSERT_EQ(broker_->ctl({"close_all_connections", "test closes everything"}).status, 0);

  Probe after = probe();  // the first probe was closed too
  after.declareBoundQueue("closed-by-broker.q", "closed-by-broker.ex", "b");
  // The broker closes connections after the command returns: a publish may
  // still be written to the old connection and go down with it (publishes
  // are not confirmed). So publish until one arrives.
  bool delivered = false;
  for (int i = 0; i < 100 && !delivered; ++i) {
    auto st = c.mq->Publish({}, {"b"}, "after");
    if (!st) {
      EXPECT_TRUE(st.error().text().starts_with("rabbitmq connection lost: ")) << st.error().text();
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (auto m = after.get("closed-by-broker.q", 300ms)) {
      EXPECT_EQ(m->body, "after");
      delivered = true;
    }
  }
  ASSERT_TRUE(delivered);
  c.cleanUp();
}

// The broker out of reach: publishes fail at once with a clear error (no
// hang), a subscription ended meanwhile stays ended, and publishing resumes
// once the broker can be reached again.
TEST_F(RabbitTest, UnreachableBrokerGivesClearErrorsAndPublishingResumes) {
  testsupport::Proxy proxy(broker_->port());
  auto c = connectThrough(proxy, config("away.ex", "away.q"));
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume({}, {"k"}, -1, inbox.handler()));
  ASSERT_TRUE(c.mq->Publish({}, {"k"}, "1"));
  ASSERT_TRUE(inbox.waitFor(1, 5s));

  proxy.cut();
  common::Status st;
  for (int i = 0; i < 100 && st; ++i) {
    st = c.mq->Publish({}, {"k"}, "lost");
    if (st) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(st) << "the loss was never reported";
  EXPECT_TRUE(st.error().text().starts_with("rabbitmq connection lost: ")) << st.error().text();
  const auto t0 = std::chrono::steady_clock::now();
  st = c.mq->Publish({}, {"k"}, "lost");
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "a publish waited for the broker";
  // Whether the consumer has seen the cut yet is a race: if it has, the loss
  // is reported; if not, its cancel goes out on the dead connection. Either
  // way the subscription is over, which is checked below.
  auto unsub = c.mq->UnSubscription({}, {"k"});
  if (!unsub) {
    EXPECT_TRUE(unsub.error().text().starts_with("rabbitmq connection lost: ")) << unsub.error().text();
  }

  proxy.restore();
  Probe p = probe();
  p.declareBoundQueue("away.q2", "away.ex", "k");
  bool back = false;
  for (int i = 0; i < 150 && !back; ++i) {
    back = bool(c.mq->Publish({}, {"k"}, "again"));
    if (!back) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back);
  auto m = p.get("away.q2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "again");
  // Past the first pause a lost consumer waits before it resumes: an ended
  // subscription must not come back and receive.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(c.mq->Publish({}, {"k"}, "after the end"));
  ASSERT_TRUE(p.get("away.q2"));
  EXPECT_EQ(inbox.size(), 1u) << "the ended subscription received again";
  c.cleanUp();
}

// A subscription lives through the broker going away: after its connection
// is cut, closed by the broker, or the broker application restarts, it
// consumes again on a new connection, and no message reaches the handler
// twice (deliveries are acknowledged automatically).
TEST_F(RabbitTest, ConsumerReceivesAgainAfterTheBrokerWentAwayOncePerMessage) {
  testsupport::Proxy proxy(broker_->port());
  auto sub = connectThrough(proxy, config("resume.ex", "resume.q"));
  auto pub = connect(config("resume.ex"));
  Inbox inbox;
  ASSERT_TRUE(sub.mq->Consume({}, {"r", "#"}, 2, inbox.handler()));

  // Publishes numbered messages until the next one arrives. Messages sent
  // while the consumer is away are lost with its queue; duplicates never.
  int seq = 0;
  auto arrives = [&] {
    const size_t before = inbox.all().size();
    for (int i = 0; i < 300; ++i) {
      (void)pub.mq->Publish({}, {"r", "s", "t"}, std::to_string(++seq));
      if (inbox.waitFor(before + 1, 100ms)) return true;
    }
    return false;
  };
  ASSERT_TRUE(arrives());

  struct Outage {
    const char* name;
    std::function<void()> begin, end;
  };
  const Outage outages[] = {
      {"relay cut", [&] { proxy.cut(); }, [&] { proxy.restore(); }},
      {"broker closes every connection",
       [&] {
         ASSERT_EQ(broker_->ctl({"close_all_connections", "test closes everything"}).status, 0);
       },
       [] {}},
      {"broker application restarts", [&] { ASSERT_EQ(broker_->ctl({"stop_app"}).status, 0); },
       [&] { ASSERT_EQ(broker_->ctl({"start_app"}).status, 0); }},
  };
  for (const auto& o : outages) {
    SCOPED_TRACE(o.name);
    o.begin();
    std::this_thread::sleep_for(500ms);  // the consumer finds its connection gone
    o.end();
    ASSERT_TRUE(arrives());
  }
  std::this_thread::sleep_for(300ms);
  auto got = inbox.all();
  std::set<std::string> distinct;
  int last = 0;
  for (const auto& d : got) {
    distinct.insert(d.payload);
    EXPECT_GT(std::stoi(d.payload), last) << "out of order or repeated";
    last = std::stoi(d.payload);
    EXPECT_EQ(d.topic, "r.s.t");
    EXPECT_EQ(d.parts, (std::vector<std::string>{"r", "s.t"}));
  }
  EXPECT_EQ(distinct.size(), got.size());

  // Once resumed it is an ordinary consumer again: cancelling it works and
  // takes its auto-delete queue with it.
  ASSERT_TRUE(sub.mq->UnSubscription({}, {"r", "#"}));
  Probe p = probe();
  EXPECT_TRUE(queueGone(p, "resume.q"));
  sub.cleanUp();
  pub.cleanUp();
}

// A broker that stops reading (frozen, or a path that went silent) must not
// hang publishers: the blocked write is cut after a few heartbeat periods.
TEST_F(RabbitTest, StalledBrokerGivesAnErrorInsteadOfAHang) {
  probe().declareTopicExchange("stall.ex");
  auto c = connect(config("stall.ex"));
  const std::string big(256 * 1024, 'x');
  ASSERT_TRUE(c.mq->Publish({}, {"big"}, big));  // the channel is open before the broker freezes
  broker_->pause();
  auto failed = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000; ++i) {
      if (auto st = c.mq->Publish({}, {"big"}, big); !st) return st.error().text();
    }
    return std::string("never failed");
  });
  const bool ended = failed.wait_for(30s) == std::future_status::ready;
  broker_->resume();
  ASSERT_TRUE(ended) << "publish hung on a stalled broker";
  // Found out by the missing heartbeats or by the write that made no progress.
  EXPECT_TRUE(failed.get().starts_with("rabbitmq connection lost: "));
  c.cleanUp();
}

TEST_F(RabbitTest, CleanUpClosesOnceAndLaterCallsFail) {
  auto c = connect(config("closed.ex"));
  Inbox inbox;
  ASSERT_TRUE(c.mq->Consume(with("queue", "closed.q"), {"k"}, 1, inbox.handler()));
  c.cleanUp();
  c.cleanUp();
  auto st = c.mq->Publish({}, {"k"}, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rabbitmq connection closed");
  Probe p = probe();
  EXPECT_FALSE(p.queueExists("closed.q"));
}

}  // namespace
