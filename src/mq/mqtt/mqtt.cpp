#include "mq/mqtt/mqtt.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/mqtt/client_loop.h"
#include "mq/mqtt/in_flight.h"
#include "mq/mqtt/reports.h"
#include "mq/mqtt/topic.h"
#include "mq/mqtt/work_queue.h"
#include "mq/tls/tls.h"

namespace mq {

namespace {

using namespace std::chrono_literals;

// Fixed client settings. The configuration's keepAlive, connectTimeout and
// protocolVersion are not read: the platform's brokers expect these values.
constexpr int kKeepAliveSeconds = 60;
// How long the first connection may take from the TCP connection to the
// broker's answer. The TCP dial itself is bounded by the operating system.
constexpr auto kConnectTimeout = 20s;
constexpr int kProtocolVersion = MQTT_PROTOCOL_V311;  // no fall-back to 3.1
// Reconnecting starts after one second and waits longer after each failed
// try (the loop grows the delay with the square of the tries) up to the
// configured cap, so kept messages never wait minutes for the next try.
constexpr unsigned kMinRetrySeconds = 1;
// Time the clean-up gives queued messages and the goodbye to reach a broker
// before the connection is ended without them.
constexpr auto kDisconnectGrace = 250ms;
constexpr int kQoS = 0;  // subscriptions; publishes use the configured level
constexpr bool kRetained = false;

// Messages handed to the client but not yet written to the connection.
// Beyond either bound a publish is refused at once, so a broker that stops
// reading cannot make the queue (and memory) grow without end. The count
// also keeps every waiting message's id distinct: ids are 16 bits wide and
// repeat after 65,535 publishes. One message larger than the byte budget is
// still taken when nothing else waits.
constexpr size_t kMaxUnwrittenMessages = 50'000;
constexpr size_t kMaxUnwrittenBytes = 64 * 1024 * 1024;  // topics and payloads
static_assert(kMaxUnwrittenMessages < 65'535);

// Message handlers may run concurrently; a full backlog holds back the
// network thread rather than growing without bound.
constexpr size_t kHandlerThreads = 4;
constexpr size_t kHandlerBacklog = 1024;

// The usual cause of a lost connection (the broker closed it) has this text
// in the log and for the observers; other causes are added to it.
constexpr const char* kLostWithoutCause = "connection lost";
// What waiting publishes and subscriptions get when the clean-up ends the
// connection under them.
constexpr const char* kClosedText = "MQTT connection closed";

// The client's text for an error code. Socket errors leave the reason in
// errno, so call this right after the failing call.
std::string clientText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) {
    char buf[128];
    return strerror_r(errno, buf, sizeof buf);
  }
  return mosquitto_strerror(rc);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

struct Route {
  std::string filter;
  int splitN;
  Handler handler;
};

struct Message {
  std::string topic;
  std::string payload;
};

// What the client's network thread reaches besides the connector's own
// state: the routes and the two work queues. Tasks hold it shared, so a task
// still queued when the connector goes never reaches freed routes.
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

  void deliver(const mosquitto_message& m) {
    std::vector<Route> matched;
    {
      std::shared_lock lk(routesMu);
      for (const auto& r : routes) {
        if (mqtt::topicMatches(r.filter, m.topic)) matched.push_back(r);
      }
    }
    if (matched.empty()) return;
    // The client frees its message when this returns: the handlers get a copy.
    auto msg = std::make_shared<const Message>(
        Message{m.topic, std::string(static_cast<const char*>(m.payload), static_cast<size_t>(m.payloadlen))});
    for (auto& r : matched) {
      handlers.post([msg, r = std::move(r)] {
        r.handler(msg->topic, splitN(msg->topic, "/", r.splitN), std::string_view(msg->payload));
      });
    }
  }
};

class MQTTConnector final : public MQ {
 public:
  explicit MQTTConnector(const MQTTOptions& options) : options_(options), publishQoS_(options.acknowledged ? 1 : 0) {}

  ~MQTTConnector() override {
    close();
    // Stop the routines before the client goes; nothing calls back after
    // close() has stopped the network thread.
    dispatch_->events.stop();
    dispatch_->handlers.stop();
    loop_.reset();
    if (mosq_) mosquitto_destroy(mosq_);
  }

  common::Status open(const std::string& host, int port, const std::string& username, const std::string& password) {
    initLibrary();
    // No client id: with a clean session the client makes up a random one.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return common::fail(fmt::format("MQTT client: {}", clientText(MOSQ_ERR_ERRNO)));
    // The network loop is ours (ClientLoop), not the library's thread.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, kProtocolVersion);
    // MQTT 3.1.1 sends a password only together with a user name.
    if (!username.empty()) {
      mosquitto_username_pw_set(mosq_, username.c_str(), password.empty() ? nullptr : password.c_str());
    }
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) { as(self)->onConnect(rc); });
    mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int rc) { as(self)->onDisconnect(rc); });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) { as(self)->onPublished(mid); });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid, int n, const int* granted) {
      as(self)->onSubscribed(mid, n, granted);
    });
    mosquitto_unsubscribe_callback_set(mosq_,
                                       [](mosquitto*, void* self, int mid) { as(self)->onAcknowledged(mid, {}); });
    mosquitto_message_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m) { as(self)->dispatch_->deliver(*m); });
    if (options_.tls.Enable) {
      if (auto st = useTls(host); !st) return common::fail(fmt::format("MQTT connect ssl://{}:{}: {}", host, port, st.error().text()));
    }

    const std::string where = fmt::format("MQTT connect {}://{}:{}", options_.tls.Enable ? "ssl" : "tcp", host, port);
    // The dial is blocking, so a refused or unreachable broker is reported
    // with its own reason; the broker's answer arrives on the network thread.
    if (int rc = mosquitto_connect(mosq_, host.c_str(), port, kKeepAliveSeconds); rc != MOSQ_ERR_SUCCESS) {
      return common::fail(fmt::format("{}: {}", where, failureText(rc)));
    }
    loop_ = std::make_unique<mqtt::ClientLoop>(
        mosq_, mqtt::ClientLoop::Retry{kMinRetrySeconds, std::max(kMinRetrySeconds, options_.reconnectMaxSeconds)},
        [this] { reports_.run(); });
    loop_->onDialFailed([this](int rc) { onDialFailed(rc); });
    loop_->start();
    std::optional<common::Status> outcome;
    {
      std::unique_lock lk(stateMu_);
      if (stateCv_.wait_for(lk, kConnectTimeout, [&] { return firstOutcome_.has_value(); })) outcome = firstOutcome_;
    }
    if (!outcome) return common::fail(fmt::format("{}: no answer from the broker", where));
    // A failed first connection is final: close() ends the retries.
    if (!*outcome) return common::fail(fmt::format("{}: {}", where, outcome->error().text()));
    // Let the connect routine of the first connection finish before the
    // caller sees the connector, so observers registered afterwards only
    // hear of reconnects.
    firstConnect_.get_future().wait_for(kConnectTimeout);
    return {};
  }

  // The clean-up action: disconnect, allowing queued messages 250 ms to be
  // written. Also ends reconnecting when the broker is down at that moment.
  void close() {
    std::call_once(closed_, [this] {
      if (!loop_) return;
      {
        std::lock_guard lk(stateMu_);
        closing_ = true;
      }
      loop_->stopReconnecting();
      if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
        loop_->flush();
        reports_.run();
        bool saidGoodbye;
        {
          std::unique_lock lk(stateMu_);
          saidGoodbye = stateCv_.wait_for(lk, kDisconnectGrace, [&] { return disconnected_; });
        }
        if (!saidGoodbye) {
          // The broker takes no more data, so the goodbye cannot be written:
          // end the connection, which lets the network thread see it end.
          loop_->withClientIdle([&] {
            if (int fd = mosquitto_socket(mosq_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
          });
          loop_->wake();
        }
      }
      loop_->stop();
      failWaiting(kClosedText);
      reports_.run();
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  common::Status Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN,
                         Handler handler) override {
    std::string filter = join(topicParams, "/");
    dispatch_->addRoute(Route{filter, splitN, std::move(handler)});
    auto st = request(ctx, filter, [&](int* mid) { return mosquitto_subscribe(mosq_, mid, filter.c_str(), kQoS); });
    if (!st) dispatch_->removeRoute(filter);
    return st;
  }

  // Waits for the outcome, which the network thread reports: this thread
  // writes nothing itself, so no other message's report runs on it while
  // its caller may hold locks of its own.
  common::Status Publish(const common::Context& ctx, const TopicParams& topicParams,
                         std::string_view payload) override {
    auto result = std::make_shared<std::promise<common::Status>>();
    auto future = result->get_future();
    ReturningDone done = [result](common::Status s, std::optional<Unsent>) { result->set_value(std::move(s)); };
    if (auto st = enqueue(join(topicParams, "/"), payload, done, false); !st) return st;
    return await(ctx, future);
  }

  void PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) override {
    PublishReturning(topicParams, payload,
                     [done = std::move(done)](common::Status st, std::optional<Unsent>) { done(std::move(st)); });
  }

  // The message is written on this thread when the socket takes it; its
  // report, and those of other messages written with it, run here before
  // this returns (a refusal's too).
  void PublishReturning(const TopicParams& topicParams, std::string_view payload, ReturningDone done) override {
    // The topic is joined into a buffer that each publishing thread reuses.
    thread_local std::string topic;
    topic.clear();
    for (size_t i = 0; i < topicParams.size(); ++i) {
      if (i) topic += '/';
      topic += topicParams[i];
    }
    if (auto st = enqueue(topic, payload, done, true); !st) {
      // Refused before anything reached the client: the message is still here.
      if (isConnectionError(st.error())) {
        reports_.add(std::move(done), std::move(st), Unsent{{topic}, std::string(payload)});
      } else {
        reports_.add(std::move(done), std::move(st));
      }
    }
    reports_.run();
  }

  // A publish is handed to the client and written, left for the network
  // thread when the socket is full, or refused; `done` is called outside
  // the connector's and the client's locks.
  bool PublishesWithoutWaiting() const override { return true; }

  common::Status UnSubscription(const common::Context& ctx, const TopicParams& topicParams) override {
    std::string filter = join(topicParams, "/");
    dispatch_->removeRoute(filter);
    return request(ctx, filter, [&](int* mid) { return mosquitto_unsubscribe(mosq_, mid, filter.c_str()); });
  }

 private:
  // A subscribe or unsubscribe waiting for the broker's acknowledgement.
  // `result` is empty for a subscription renewed after a reconnect.
  struct WaitingRequest {
    std::string filter;
    std::shared_ptr<std::promise<common::Status>> result;
  };

  static MQTTConnector* as(void* self) { return static_cast<MQTTConnector*>(self); }

  // The client connects through our TLS context: trust, client
  // certificate, TLS 1.2 at least and the name check are set there, so the
  // name checked can differ from the host dialled (`serverName`).
  common::Status useTls(const std::string& host) {
    auto ctx = tls::newClientContext(options_.tls, host, &tlsFailure_);
    if (!ctx) return common::fail(ctx.error());
    tlsContext_ = std::move(*ctx);
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (int rc = mosquitto_opts_set(mosq_, MOSQ_OPT_SSL_CTX, tlsContext_.get()); rc != MOSQ_ERR_SUCCESS)
      return common::fail(clientText(rc));
    // The client reports OpenSSL's reasons only through its log.
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR && std::strncmp(text, "OpenSSL Error", 13) == 0) as(self)->tlsFailure_.setIfEmpty(text);
    });
    return {};
  }

  // The client's text for a failed connect, with the TLS reason when there
  // is one: what the verification noted, or what OpenSSL left queued on
  // this thread (a broker's alert arrives as a lost connection).
  std::string failureText(int rc) {
    std::string text = clientText(rc);
    if (!options_.tls.Enable) return text;
    std::string reason = tlsFailure_.take();
    if (reason.empty()) reason = tls::queuedErrors();
    return reason.empty() ? text : text + ": " + reason;
  }

  // A dial or handshake that failed on the network thread. The first one
  // ends the creation; later ones are no loss (nothing was connected) but
  // a refused certificate must be seen: the broker's or our trust changed.
  void onDialFailed(int rc) {
    {
      std::lock_guard lk(stateMu_);
      if (!firstOutcome_) {
        firstOutcome_ = common::fail(failureText(rc));
        stateCv_.notify_all();
        return;
      }
    }
    if (rc == MOSQ_ERR_TLS) logger::Errorf("MQTT 重连失败: {}", failureText(rc));
  }

  // Hands the message to the client, then writes it here (`writeHere`) or
  // leaves it to the network thread. On success `done` is taken and kept,
  // with a copy of the message, until the message is written (or the
  // connection ends); on failure `done` is left to the caller and the reason
  // returned.
  common::Status enqueue(const std::string& topic, std::string_view payload, ReturningDone& done, bool writeHere) {
    {
      std::lock_guard lk(publishMu_);
      if (auto st = requireConnection(); !st) return st;
      const size_t bytes = topic.size() + payload.size();
      if (inFlight_.count() > 0 &&
          (inFlight_.count() >= kMaxUnwrittenMessages || inFlight_.bytes() + bytes > kMaxUnwrittenBytes)) {
        return common::fail(
            fmt::format("MQTT publish refused: {} messages ({} bytes) are waiting to be written to the broker, "
                        "limit {} messages or {} bytes",
                        inFlight_.count(), inFlight_.bytes(), kMaxUnwrittenMessages, kMaxUnwrittenBytes));
      }
      // The lock is held across the client call: another thread may write
      // the message and report it before mosquitto_publish returns; its
      // report waits until the message is on the list.
      int mid = 0;
      int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                 publishQoS_, kRetained);
      if (rc != MOSQ_ERR_SUCCESS) return common::fail(publishError(rc));
      inFlight_.add(mid, std::move(done), bytes, topic, payload);
    }
    if (writeHere) {
      loop_->flush();
    } else {
      loop_->wake();
    }
    return {};
  }

  // Nothing goes to the client until the broker has accepted the
  // connection. A client publishing through a broker restart was seen to
  // get a packet onto its new connection ahead of the CONNECT; the broker
  // drops such a connection as a protocol violation, and the client's next
  // attempt comes many seconds later.
  common::Status requireConnection() const {
    if (connected_.load(std::memory_order_acquire)) return {};
    return common::fail(connectionError(clientText(MOSQ_ERR_NO_CONN)));
  }

  // The client's refusal of a publish; a connection that is gone is marked
  // as such.
  static common::Error publishError(int rc) {
    std::string text = clientText(rc);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return connectionError(std::move(text));
    return common::Error(std::move(text));
  }

  // Sends a subscribe or unsubscribe and waits for the broker's answer.
  template <class Send>
  common::Status request(const common::Context& ctx, const std::string& filter, Send send) {
    auto result = std::make_shared<std::promise<common::Status>>();
    auto future = result->get_future();
    {
      std::lock_guard lk(requestMu_);  // see enqueue(): the answer may come first
      if (auto st = requireConnection(); !st) return st;
      int mid = 0;
      if (int rc = send(&mid); rc != MOSQ_ERR_SUCCESS) return common::fail(clientText(rc));
      requests_[mid] = WaitingRequest{filter, result};
    }
    loop_->wake();
    return await(ctx, future);
  }

  // Waits for the outcome, for no longer than the context allows.
  static common::Status await(const common::Context& ctx, std::future<common::Status>& future) {
    while (true) {
      auto step = common::Clock::duration(100ms);  // also notices a cancelled context
      if (auto deadline = ctx.deadline()) {
        step = std::clamp(*deadline - common::Clock::now(), common::Clock::duration::zero(), step);
      }
      if (future.wait_for(step) == std::future_status::ready) return future.get();
      if (auto err = ctx.err()) return common::fail(*err);
    }
  }

  // In the client's write (QoS 0) or read (QoS 1): a message is done.
  void onPublished(int mid) {
    ReturningDone done;
    {
      std::lock_guard lk(publishMu_);
      if (!inFlight_.take(mid, done)) return;  // it already failed with its connection
    }
    reports_.add(std::move(done), {});
  }

  void onSubscribed(int mid, int count, const int* granted) {
    std::string filter;
    {
      std::lock_guard lk(requestMu_);
      auto it = requests_.find(mid);
      if (it == requests_.end()) return;
      filter = it->second.filter;
    }
    // A broker that refuses a subscription still answers, with 0x80.
    for (int i = 0; i < count; ++i) {
      if (granted[i] >= 0x80) {
        onAcknowledged(mid, common::fail(fmt::format("MQTT subscribe refused: {}", filter)));
        return;
      }
    }
    onAcknowledged(mid, {});
  }

  void onAcknowledged(int mid, common::Status st) {
    std::shared_ptr<std::promise<common::Status>> result;
    std::string filter;
    {
      std::lock_guard lk(requestMu_);
      auto it = requests_.find(mid);
      if (it == requests_.end()) return;
      result = std::move(it->second.result);
      filter = it->second.filter;
      requests_.erase(it);
    }
    if (result) {
      result->set_value(std::move(st));
    } else if (!st) {
      logger::Errorf("MQTT subscribe {} again failed: {}", filter, st.error().text());
    }
  }

  // Messages not yet written and requests not yet answered end with the
  // connection: a new connection neither sends nor answers them. The
  // messages go back to their publishers (see Unsent), oldest first, once
  // this thread has left the client's locks.
  void failWaiting(const std::string& text) {
    std::vector<mqtt::InFlight::Message> waiting;
    std::vector<std::shared_ptr<std::promise<common::Status>>> results;
    {
      std::lock_guard lk(publishMu_);
      waiting = inFlight_.takeAll();
    }
    {
      std::lock_guard lk(requestMu_);
      for (auto& [mid, req] : requests_) {
        if (req.result) results.push_back(std::move(req.result));
      }
      requests_.clear();
    }
    for (auto& m : waiting) {
      reports_.add(std::move(m.done), common::fail(connectionError(text)),
                   Unsent{{std::move(m.topic)}, std::move(m.payload)});
    }
    for (auto& r : results) r->set_value(common::fail(text));
  }

  void onConnect(int rc) {
    bool closing;
    {
      std::lock_guard lk(stateMu_);
      closing = closing_;
    }
    if (rc == 0 && !closing) {
      loop_->connectionAccepted();
      // A publish handed to the client while it was between connections can
      // be dropped by it without a report; one such message left counted as
      // on its way would hold every later publish in the queue for good.
      // Whatever is still counted now belongs to an earlier connection. It
      // is handed back before publishers see the new connection: one
      // published on it meanwhile would overtake the ones handed back.
      failWaiting(kLostWithoutCause);
      renewSubscriptions();
    }
    {
      std::lock_guard lk(stateMu_);
      if (!firstOutcome_) {
        if (rc == 0) {
          firstOutcome_ = common::Status{};
        } else {
          firstOutcome_ = common::fail(mosquitto_connack_string(rc));
        }
        stateCv_.notify_all();
      }
      if (rc == 0) connected_ = true;
    }
    if (closing) {
      // A reconnect that raced the clean-up: say goodbye again, so that
      // the connection ends.
      mosquitto_disconnect(mosq_);
      return;
    }
    if (rc != 0) {
      logger::Errorf("MQTT 连接被拒绝: {}", mosquitto_connack_string(rc));
      return;
    }
    dispatch_->events.post([this] { onConnected(); });
  }

  void onDisconnect(int rc) {
    bool wasConnected;
    bool deliberate;
    {
      std::lock_guard lk(stateMu_);
      wasConnected = connected_;
      connected_ = false;
      deliberate = closing_ || rc == MOSQ_ERR_SUCCESS;
      if (deliberate) disconnected_ = true;
      if (!firstOutcome_) {
        firstOutcome_ = common::fail(failureText(rc));
      } else if (!deliberate && !wasConnected && rc == MOSQ_ERR_TLS) {
        logger::Errorf("MQTT 重连失败: {}", failureText(rc));
      }
      stateCv_.notify_all();
    }
    std::string cause =
        rc == MOSQ_ERR_CONN_LOST ? kLostWithoutCause : fmt::format("{}: {}", kLostWithoutCause, clientText(rc));
    failWaiting(deliberate ? std::string(kClosedText) : cause);
    // A publisher's write may have found the loss: the network thread,
    // waiting on the socket, learns of it now rather than at its next turn.
    loop_->wake();
    // A failed reconnect attempt is no new loss.
    if (deliberate || !wasConnected) return;
    dispatch_->events.post([this, cause] { onLost(cause); });
  }

  // On the network thread, right after a connection is accepted. The
  // session is clean, so the broker has forgotten the subscriptions of the
  // previous connection: each route is subscribed again before anything is
  // published to this connection's session, and before the observers hear
  // of it (an observer that subscribes again only replaces the same filter,
  // which the broker treats as one subscription). QoS 0 messages published
  // while no connection existed are not delivered later; none is delivered
  // twice.
  void renewSubscriptions() {
    std::vector<std::string> filters;
    {
      std::shared_lock lk(dispatch_->routesMu);
      for (const auto& r : dispatch_->routes) filters.push_back(r.filter);
    }
    for (const auto& filter : filters) {
      std::lock_guard lk(requestMu_);  // the answer is handled on this same thread, later
      int mid = 0;
      if (int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), kQoS); rc != MOSQ_ERR_SUCCESS) {
        logger::Errorf("MQTT subscribe {} again failed: {}", filter, clientText(rc));
        continue;
      }
      requests_[mid] = WaitingRequest{filter, nullptr};  // nobody waits: a refusal is logged
    }
  }

  // The routines run on the events thread, not on the network thread, so an
  // observer may publish or subscribe and wait for the answer.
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
    logger::Errorf("MQTT Lost错误: {}", cause);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (auto st = cb->Lost(*this); !st) logger::Fatalf("lost callback err, {}", st.error().text());
    }
  }

  const MQTTOptions options_;
  const int publishQoS_;
  // Declared before the client, which uses them until it is destroyed.
  tls::FailureNote tlsFailure_;
  tls::Context tlsContext_;
  mosquitto* mosq_ = nullptr;
  std::unique_ptr<mqtt::ClientLoop> loop_;
  mqtt::Reports reports_;

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();

  // Publishes handed to the client and not yet written.
  std::mutex publishMu_;
  mqtt::InFlight inFlight_;

  std::mutex requestMu_;
  std::map<int, WaitingRequest> requests_;

  // Connection state as the network thread reports it.
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  std::optional<common::Status> firstOutcome_;
  std::atomic<bool> connected_{false};  // written under stateMu_; read by publishers without it
  bool closing_ = false;
  bool disconnected_ = false;

  std::once_flag closed_;
  std::promise<void> firstConnect_;
  std::atomic<bool> firstConnectSeen_{false};
};

}  // namespace

common::Result<Connector> NewMQTTClient(const std::string& host, int port, const std::string& username,
                                        const std::string& password, uint32_t /*keepAlive*/,
                                        uint32_t /*connectTimeout*/, uint32_t /*protocolVersion*/,
                                        const MQTTOptions& options) {
  auto c = std::make_shared<MQTTConnector>(options);
  // A failed first connect is final: the client (and its retries) goes away
  // with the connector.
  if (auto st = c->open(host, port, username, password); !st) return common::fail(st.error());
  return Connector{c, [c] { c->close(); }};
}

}  // namespace mq
