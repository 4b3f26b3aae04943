#include "mq/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/mqtt/topic.h"
#include "mq/mqtt/work_queue.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// Fixed client settings. The configuration's keepAlive, connectTimeout and
// protocolVersion are not read: the platform's brokers expect these values.
constexpr auto kKeepAlive = 60s;
constexpr auto kConnectTimeout = 20s;  // paho uses it for the TCP dial too
constexpr int kProtocolVersion = MQTTVERSION_3_1_1;  // 4, no fall-back to 3.1
// Automatic reconnect starts at the short interval and doubles up to the
// long one, so a broker that comes back quickly is found again quickly.
constexpr auto kMinRetryInterval = 1s;
constexpr auto kMaxRetryInterval = 10min;
constexpr auto kDisconnectGrace = 250ms;
constexpr int kQoS = 0;
constexpr bool kRetained = false;

// Message handlers may run concurrently; a full backlog holds back the
// network thread rather than growing without bound.
constexpr size_t kHandlerThreads = 4;
constexpr size_t kHandlerBacklog = 1024;

// paho reports no reason for a lost connection over MQTT 3.1.1; the loss is
// still an error for the log and the observers.
constexpr const char* kLostWithoutCause = "connection lost";

common::Error clientError(const std::exception& e) { return common::Error(e.what()); }

struct Route {
  std::string filter;
  int splitN;
  Handler handler;
};

// What paho's threads reach: the routes and the two work queues. Shared with
// paho's handlers so that a late callback never reaches a destroyed connector.
struct Dispatch {
  // Connect and loss routines, one at a time and in the order they happened.
  mqtt::WorkQueue events{"mqtt callback", 1, SIZE_MAX};
  mqtt::WorkQueue handlers{"mqtt handler", kHandlerThreads, kHandlerBacklog};

  std::shared_mutex routesMu;
  std::vector<Route> routes;

  void addRoute(Route r) {
    std::unique_lock lk(routesMu);
    for (auto& existing : routes) {
      if (existing.filter == r.filter) {
        existing = std::move(r);
        return;
      }
    }
    routes.push_back(std::move(r));
  }

  void removeRoute(const std::string& filter) {
    std::unique_lock lk(routesMu);
    std::erase_if(routes, [&](const Route& r) { return r.filter == filter; });
  }

  void deliver(const ::mqtt::const_message_ptr& msg) {
    std::vector<Route> matched;
    {
      std::shared_lock lk(routesMu);
      for (const auto& r : routes) {
        if (mqtt::topicMatches(r.filter, msg->get_topic())) matched.push_back(r);
      }
    }
    for (auto& r : matched) {
      handlers.post([msg, r = std::move(r)] {
        const std::string& topic = msg->get_topic();
        r.handler(topic, splitN(topic, "/", r.splitN), std::string_view(msg->get_payload()));
      });
    }
  }
};

class MQTTConnector final : public MQ {
 public:
  ~MQTTConnector() override {
    close();
    // Stop the routines first: a paho callback arriving after this is dropped.
    dispatch_->events.stop();
    dispatch_->handlers.stop();
    client_.reset();
  }

  common::Status open(const std::string& uri, const std::string& username, const std::string& password) {
    try {
      // Empty client id (the broker assigns one) and no persistence.
      client_ = std::make_unique<::mqtt::async_client>(uri, std::string(),
                                                     static_cast<::mqtt::iclient_persistence*>(nullptr));
      installHandlers();
      client_->connect(connectOptions(username, password))->wait();
    } catch (const std::exception& e) {
      return common::fail(clientError(e));
    }
    // paho announces the connection just after completing the connect; let
    // the connect routine of the first connection finish before the caller
    // sees the connector, so observers registered afterwards only hear of
    // reconnects.
    firstConnect_.get_future().wait_for(kConnectTimeout);
    return {};
  }

  // The clean-up action: disconnect, allowing outstanding work 250 ms. Also
  // ends automatic reconnecting when the broker is down at that moment.
  void close() {
    std::call_once(closed_, [this] {
      if (!client_) return;
      try {
        client_->disconnect(kDisconnectGrace)->wait();
      } catch (const std::exception&) {
        // Not connected: nothing to close.
      }
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  common::Status Consume(const common::Context&, const TopicParams& topicParams, int splitN,
                         Handler handler) override {
    std::string filter = join(topicParams, "/");
    dispatch_->addRoute(Route{filter, splitN, std::move(handler)});
    try {
      auto tok = client_->subscribe(filter, kQoS);
      tok->wait();
      if (auto st = checkGranted(*tok, filter); !st) {
        dispatch_->removeRoute(filter);
        return st;
      }
      return {};
    } catch (const std::exception& e) {
      dispatch_->removeRoute(filter);
      return common::fail(clientError(e));
    }
  }

  common::Status Publish(const common::Context&, const TopicParams& topicParams,
                         std::string_view payload) override {
    try {
      auto msg = ::mqtt::make_message(join(topicParams, "/"), payload.data(), payload.size(), kQoS, kRetained);
      client_->publish(msg)->wait();
      return {};
    } catch (const std::exception& e) {
      return common::fail(clientError(e));
    }
  }

  common::Status UnSubscription(const common::Context&, const TopicParams& topicParams) override {
    std::string filter = join(topicParams, "/");
    dispatch_->removeRoute(filter);
    try {
      client_->unsubscribe(filter)->wait();
      return {};
    } catch (const std::exception& e) {
      return common::fail(clientError(e));
    }
  }

 private:
  static ::mqtt::connect_options connectOptions(const std::string& username, const std::string& password) {
    auto opts = ::mqtt::connect_options_builder()
                    .clean_session(true)
                    .mqtt_version(kProtocolVersion)
                    .keep_alive_interval(kKeepAlive)
                    .connect_timeout(kConnectTimeout)
                    .automatic_reconnect(kMinRetryInterval, kMaxRetryInterval)
                    .finalize();
    if (!username.empty()) opts.set_user_name(username);
    if (!password.empty()) opts.set_password(password);
    return opts;
  }

  // A broker that refuses a subscription still answers SUBACK, with 0x80.
  static common::Status checkGranted(const ::mqtt::token& tok, const std::string& filter) {
    try {
      const auto rsp = tok.get_subscribe_response();
      for (auto code : rsp.get_reason_codes()) {
        if (code >= 0x80) return common::fail(fmt::format("MQTT subscribe refused: {}", filter));
      }
    } catch (const std::exception&) {
      // No response details: the wait above already reported any failure.
    }
    return {};
  }

  void installHandlers() {
    // The routines run on our own event thread, not on paho's network thread,
    // so an observer may publish or subscribe and wait for the answer.
    auto d = dispatch_;
    MQTTConnector* self = this;
    client_->set_connected_handler([d, self](const std::string&) { d->events.post([self] { self->onConnected(); }); });
    client_->set_connection_lost_handler([d, self](const std::string& cause) {
      d->events.post([self, cause] { self->onLost(cause); });
    });
    client_->set_message_callback([d](::mqtt::const_message_ptr msg) { d->deliver(msg); });
  }

  void onConnected() {
    logger::Infof("MQTT 已连接");
    {
      std::unique_lock lk(lock_);
      for (const auto& cb : callbacks_) {
        if (auto st = cb->Connect(*this); !st) logger::Fatalf("connect callback err, {}", st.error().text());
      }
    }
    if (!firstConnectSeen_.exchange(true)) firstConnect_.set_value();
  }

  void onLost(const std::string& cause) {
    logger::Errorf("MQTT Lost错误: {}", cause.empty() ? kLostWithoutCause : cause);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (auto st = cb->Lost(*this); !st) logger::Fatalf("lost callback err, {}", st.error().text());
    }
  }

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
  std::unique_ptr<::mqtt::async_client> client_;
  std::once_flag closed_;
  std::promise<void> firstConnect_;
  std::atomic<bool> firstConnectSeen_{false};
};

}  // namespace

common::Result<Connector> NewMQTTClient(const std::string& host, int port, const std::string& username,
                                        const std::string& password, uint32_t /*keepAlive*/,
                                        uint32_t /*connectTimeout*/, uint32_t /*protocolVersion*/) {
  auto c = std::make_shared<MQTTConnector>();
  // A failed first connect is final: the client (and its automatic retries)
  // goes away with the connector.
  if (auto st = c->open(fmt::format("tcp://{}:{}", host, port), username, password); !st) {
    return common::fail(st.error());
  }
  return Connector{c, [c] { c->close(); }};
}

}  // namespace mq
