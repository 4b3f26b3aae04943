#include "mq/kafka/kafka.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/kafka/connector.h"
#include "mq/kafka/consumer.h"

namespace mq {

namespace {

// How long creation waits for a broker to answer.
constexpr std::chrono::seconds connectLimit{10};
// The least time between two producers when each one fails as a whole.
constexpr std::chrono::seconds renewPause{5};
// How long the clean-up waits for publishes still on their way.
constexpr std::chrono::seconds closeFlushLimit{5};

common::Error wrapped(const char* prefix, const common::Error& cause) {
  return common::Error::wrap(prefix + cause.text(), cause);
}

// The first parameter is the Kafka topic, the rest joined with "/" the key;
// a lone topic is its own key.
std::string keyOf(const TopicParams& params) {
  return params.size() >= 2 ? join(TopicParams(params.begin() + 1, params.end()), "/") : params[0];
}

// What Publish returns for a message that ended this way.
common::Status statusOf(const Outcome& o) {
  if (o.err == RdKafka::ERR_NO_ERROR) return {};
  return common::fail(wrapped("发送消息错误:", Producer::failure(o.err, o.errText)));
}

}  // namespace

std::string listV(const TopicParams& params) { return "[" + join(params, " ") + "]"; }

common::Result<Connector> NewKafkaClient(const KafkaConfig& cfg) {
  auto k = std::make_shared<kafka>(cfg);
  if (auto st = k->init(); !st) return common::fail(st.error());
  return Connector{k, [k] { k->cleanUp(); }};
}

kafka::~kafka() { (void)closeClient(); }

common::Status kafka::init() {
  std::unique_lock l(lock);
  auto settings = buildKafkaSettings(config);
  if (!settings) return common::fail(settings.error());
  auto c = kafkaClient::connect(std::move(*settings), connectLimit);
  if (!c) return common::fail(wrapped("创建kafka客户端错误:", c.error()));
  client.store(std::move(*c));
  return {};
}

void kafka::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock l(lock);
  callbacks.push_back(std::move(cb));
}

common::Result<std::shared_ptr<Producer>> kafka::getProducer() {
  {
    std::shared_lock l(lock);
    if (!client.load()) return common::fail("客户端为空");
    if (producer && !renewDue()) return producer;
  }
  std::shared_ptr<Producer> retired;
  std::string why;
  common::Result<std::shared_ptr<Producer>> out;
  {
    std::unique_lock l(lock);
    auto c = client.load();
    if (!c) return common::fail("客户端为空");
    if (producer && renewDue()) {
      why = producer->fatalReason();
      retired = std::move(producer);
    }
    if (!producer) {
      auto p = Producer::create(*c);
      if (p) {
        producer = std::move(*p);
        producerMade = std::chrono::steady_clock::now();
      } else {
        out = common::fail(wrapped("创建生产者错误:", p.error()));
      }
    }
    if (producer) out = producer;
  }
  if (retired) {
    // Its messages were failed already (librdkafka purges them when it
    // enters that state); closing serves what is left of its reports.
    logger::Errorf("kafka producer unusable ({}), a new one replaces it", why);
    (void)retired->close(std::chrono::milliseconds(0));
  }
  return out;
}

bool kafka::renewDue() {
  // Not on a report thread, where closing the old producer would wait for
  // itself, and not more often than renewPause, so that a cluster that
  // refuses every new producer does not get one per message.
  return !Producer::onReportThread() && std::chrono::steady_clock::now() - producerMade >= renewPause &&
         !producer->fatalReason().empty();
}

common::Status kafka::Publish(const common::Context& ctx, const TopicParams& topicParams, std::string_view payload) {
  if (topicParams.empty()) return common::fail("topic为空");
  const std::string& topic = topicParams[0];
  std::string key = keyOf(topicParams);
  auto p = getProducer();
  if (!p) return common::fail(p.error());
  // The call's deadline bounds the wait for the acknowledgement; without one
  // the producer's delivery timeout does (message.timeout.ms, see settings).
  auto deadline = ctx.deadline();
  if (deadline && common::Clock::now() >= *deadline)
    return common::fail(wrapped("发送消息错误:", common::Error("context deadline exceeded")));
  if (auto st = (*p)->send(topic, key, payload, deadline); !st)
    return common::fail(wrapped("发送消息错误:", st.error()));
  return {};
}

// Produces without waiting; the delivery report ends the publish. librdkafka
// keeps the messages of one partition in the order produced, and the
// producer settings keep that order through retries (see buildKafkaSettings).
void kafka::PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) {
  PublishReturning(topicParams, payload,
                   [done = std::move(done)](common::Status st, std::optional<Unsent>) { done(std::move(st)); });
}

void kafka::PublishReturning(const TopicParams& topicParams, std::string_view payload, ReturningDone done) {
  if (topicParams.empty()) return done(common::fail("topic为空"), std::nullopt);
  auto p = getProducer();
  if (!p) return done(common::fail(p.error()), std::nullopt);
  (*p)->produce(topicParams[0], keyOf(topicParams), payload, [done = std::move(done)](const Outcome& o) {
    common::Status st = statusOf(o);
    if (!st && isConnectionError(st.error())) {
      // Handed back as Kafka topic and key, which publish the same message
      // again.
      done(std::move(st), Unsent{{std::string(o.topic), std::string(o.key)}, std::string(o.payload)});
      return;
    }
    done(std::move(st), std::nullopt);
  });
}

common::Status kafka::Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN, Handler handler) {
  if (topicParams.empty()) return common::fail("topic为空");
  auto c = client.load();
  if (!c) return common::fail("客户端为空");
  // The consumer group is made before any task starts, so that a failed
  // subscription leaves nothing behind waiting for the caller's context.
  auto h = kafkaHandler::create(*this, *c, ctx, topicParams, splitN, std::move(handler),
                                std::make_shared<ConsumeProgress>());
  if (!h) return common::fail(wrapped("创建消费者错误:", h.error()));
  if (!track(*h)) return common::fail("客户端为空");
  return {};
}

bool kafka::track(const std::shared_ptr<kafkaHandler>& h) {
  std::lock_guard l(consumeMu_);
  if (closed_) {
    h->stop();
    return false;
  }
  std::erase_if(consumptions_, [](const auto& x) {
    if (!x->finished()) return false;
    x->join();
    return true;
  });
  h->start();
  consumptions_.push_back(h);
  return true;
}

void kafka::runAgain(const kafkaHandler& ended) {
  if (!pause(ended.progress->nextPause()) || ended.parent.done()) return;
  auto c = client.load();
  if (!c) return;
  auto h =
      kafkaHandler::create(*this, *c, ended.parent, ended.topicParams, ended.splitN, ended.handler, ended.progress);
  if (!h) {
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", ended.topic(), h.error().text());
    return;
  }
  if (track(*h)) logger::Infof("kafka consumption of {} started again", listV(ended.topicParams));
}

common::Status kafka::UnSubscription(const common::Context&, const TopicParams& topicParams) {
  // A consumption ends with its context; there is nothing to undo here.
  if (topicParams.empty()) return common::fail("topic为空");
  return {};
}

void kafka::lostCallback() {
  std::unique_lock l(lock);
  logger::Infof("lost callback");
  for (auto& cb : callbacks)
    if (auto st = cb->Lost(*this); !st) logger::Fatalf("lost callback err, {}", st.error().text());
}

void kafka::connectCallback() {
  std::unique_lock l(lock);
  logger::Infof("connect callback");
  for (auto& cb : callbacks)
    if (auto st = cb->Connect(*this); !st) logger::Fatalf("connect callback err, {}", st.error().text());
}

bool kafka::pause(std::chrono::milliseconds d) {
  std::unique_lock l(consumeMu_);
  return !closedCv_.wait_for(l, d, [&] { return closed_; });
}

void kafka::cleanUp() {
  {
    std::lock_guard l(consumeMu_);
    if (cleaned_) return;
    cleaned_ = true;
  }
  logger::Infof("关闭kafka客户端");
  if (auto st = closeClient(); !st) logger::Errorf("关闭kafka客户端错误:{}", st.error().text());
}

common::Status kafka::closeClient() {
  std::vector<std::shared_ptr<kafkaHandler>> running;
  {
    std::lock_guard l(consumeMu_);
    if (closed_) return {};
    closed_ = true;
    running.swap(consumptions_);
  }
  closedCv_.notify_all();
  for (auto& h : running) h->stop();
  for (auto& h : running) h->join();
  running.clear();

  std::shared_ptr<Producer> p;
  {
    std::unique_lock l(lock);
    p = std::move(producer);
    client.store(nullptr);
  }
  if (p) return p->close(closeFlushLimit);
  return {};
}

}  // namespace mq
