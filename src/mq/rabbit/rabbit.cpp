/*
 * Implements the MQ interface on RabbitMQ by pairing one shared publishing connection with a
 * separate connection and receiving thread for each subscription. Publish and Consume take the
 * exchange and queue names from the context or the configuration, and join the topic parameters
 * with dots into the routing or binding key. Running subscriptions are kept under that key, which
 * is how UnSubscription finds them again. Shutdown is reached from both the returned clean-up
 * function and the destructor, and only the first call does the work.
 */
#include "mq/rabbit/rabbit.h"

#include <any>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/rabbit/connection.h"
#include "mq/rabbit/publisher.h"
#include "mq/rabbit/subscription.h"

namespace mq {

namespace {

// A string stored under a plain context key; other value types do not count.
std::optional<std::string> contextString(const common::Context& ctx, const std::string& key) {
  const std::any* v = ctx.value(common::ContextKey::plain(key));
  if (!v) return std::nullopt;
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so each type
  // can be tried in turn.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* s = std::any_cast<const char*>(v); s && *s) return std::string(*s);
  return std::nullopt;
}

// The context names the exchange or queue; the configured one stands in for
// callers (the point, warning and log writers) whose contexts carry none.
std::optional<std::string> nameFor(const common::Context& ctx, const std::string& key, const std::string& configured) {
  // With "alarms" in the context and "points" configured the result is "alarms"; without the
  // context value it is "points".
  if (auto v = contextString(ctx, key)) return v;
  if (!configured.empty()) return configured;
  return std::nullopt;
}

class RabbitClient final : public MQ {
 public:
  RabbitClient(rabbit::Settings settings, std::string exchange, std::string queue,
               std::unique_ptr<rabbit::Connection> conn)
      : settings_(settings),
        exchange_(std::move(exchange)),
        queue_(std::move(queue)),
        publisher_(std::move(settings), std::move(conn)) {}

  ~RabbitClient() override { (void)shutdown(); }

  void Callback(std::shared_ptr<mq::Callback>) override {}  // no connection events are reported

  common::Status Publish(const common::Context& ctx, const TopicParams& topicParams,
                         std::string_view payload) override {
    auto exchange = nameFor(ctx, "exchange", exchange_);
    if (!exchange) return common::fail("context exchange not found");
    return publisher_.publish(*exchange, join(topicParams, "."), payload);
  }

  common::Status Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN,
                         Handler handler) override {
    auto queue = nameFor(ctx, "queue", queue_);
    if (!queue) return common::fail("context queue not found");
    auto exchange = nameFor(ctx, "exchange", exchange_);
    if (!exchange) return common::fail("context exchange not found");
    {
      // The lock is released before the subscription starts, because connecting and declaring wait
      // on the broker.
      std::lock_guard lk(mu_);
      if (closed_) return common::fail("rabbitmq connection closed");
    }
    auto sub = rabbit::Subscription::start(
        settings_, rabbit::ConsumerSpec{*queue, *exchange, join(topicParams, "."), splitN, std::move(handler)});
    if (!sub) return common::fail(sub.error());
    std::lock_guard lk(mu_);
    // Shutdown may have run while the consumer was starting; it could not see this subscription,
    // so it is ended here.
    if (closed_) {
      (void)(*sub)->cancel();
      return common::fail("rabbitmq connection closed");
    }
    subs_.emplace((*sub)->tag(), std::move(*sub));
    return {};
  }

  // Cancels every consumer started with this binding key, each on its own
  // channel. A key with no consumer is not an error.
  common::Status UnSubscription(const common::Context&, const TopicParams& topicParams) override {
    std::vector<std::shared_ptr<rabbit::Subscription>> ending;
    {
      // Entries are taken out under the lock but cancelled after it, since cancel joins a thread
      // whose handler may itself call this client.
      std::lock_guard lk(mu_);
      auto [from, to] = subs_.equal_range(join(topicParams, "."));
      for (auto it = from; it != to; ++it) ending.push_back(it->second);
      subs_.erase(from, to);
    }
    common::Status result;
    for (auto& sub : ending) {
      // Only the first failure is kept, and the remaining consumers are still cancelled.
      if (auto st = sub->cancel(); !st && result) result = st;
    }
    return result;
  }

  // Ends every subscription and closes the publishing connection; runs once.
  common::Status shutdown() {
    std::multimap<std::string, std::shared_ptr<rabbit::Subscription>> subs;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      subs.swap(subs_);
    }
    // Consumers end before the publisher closes, so a handler still running can publish its last
    // message.
    for (auto& [tag, sub] : subs) (void)sub->cancel();
    return publisher_.close();
  }

 private:
  // Declared before publisher_, so it is copied before the constructor moves the same parameter.
  const rabbit::Settings settings_;
  const std::string exchange_;
  const std::string queue_;
  rabbit::Publisher publisher_;
  std::mutex mu_;
  bool closed_ = false;
  // A multimap, because several consumers may share one binding key, for example on different
  // queues.
  std::multimap<std::string, std::shared_ptr<rabbit::Subscription>> subs_;
};

}  // namespace

common::Result<Connector> NewRabbitClient(const RabbitMQConfig& cfg) {
  rabbit::Settings settings = rabbit::settingsFrom(cfg);
  auto conn = rabbit::Connection::open(settings);
  if (!conn) {
    return common::fail(common::Error::wrap(fmt::format("创建AMQP客户端错误: {}", conn.error().text()), conn.error()));
  }
  auto client = std::make_shared<RabbitClient>(std::move(settings), cfg.Exchange, cfg.Queue, std::move(*conn));
  CleanUp cleanUp = [client] {
    if (auto st = client->shutdown(); !st) logger::Default().Errorf("rabbitmq close error: {}", st.error().text());
  };
  return Connector{client, std::move(cleanUp)};
}

}  // namespace mq
