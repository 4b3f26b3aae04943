#include "mq/rabbit/publisher.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "logger/logger.h"
#include "mq/mq.h"

namespace mq::rabbit {

namespace {

constexpr size_t kChannelsPerConnection = 32;  // exchanges published to at once; more are rotated
constexpr auto kPumpInterval = std::chrono::milliseconds(50);
constexpr auto kKeeperTick = std::chrono::milliseconds(200);

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Marks the span of a socket operation that could block, for the stall watch.
class Publisher::BusyMark {
 public:
  explicit BusyMark(std::atomic<int64_t>& since) : since_(since) { since_.store(nowNs()); }
  ~BusyMark() { since_.store(0); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::atomic<int64_t>& since_;
};

Publisher::Publisher(Settings settings, std::unique_ptr<Connection> conn) : settings_(std::move(settings)) {
  install(std::move(conn));
  keeper_ = std::thread([this] { keeperLoop(); });
}

Publisher::~Publisher() { (void)close(); }

void Publisher::install(std::unique_ptr<Connection> conn) {
  auto hb = conn->heartbeat();
  stallLimit_.store(std::chrono::nanoseconds(hb.count() > 0 ? 3 * hb : std::chrono::seconds(30)).count());
  stallCut_.store(false);
  maxChannels_ = kChannelsPerConnection;
  if (int max = amqp_get_channel_max(conn->state()); max > 0) {
    maxChannels_ = std::min<size_t>(maxChannels_, static_cast<size_t>(max));
  }
  channels_.clear();
  freeIds_.clear();
  nextId_ = 1;
  lastPump_ = Clock::now();
  {
    std::lock_guard fl(fdMu_);
    fd_ = conn->fd();
  }
  conn_ = std::move(conn);
  lost_.clear();
}

void Publisher::drop(const std::string& why) {
  if (!conn_) return;
  {
    std::lock_guard fl(fdMu_);
    fd_ = -1;
  }
  conn_.reset();
  channels_.clear();
  lost_ = why;
  logger::Default().Errorf("rabbitmq connection lost: {}", why);
}

// Marked as a connection failure, so that a caller keeping messages for
// the broker keeps this one.
common::Error Publisher::lostError() const {
  if (closed_) return connectionError("rabbitmq connection closed");
  return connectionError(fmt::format("rabbitmq connection lost: {}", lost_));
}

common::Status Publisher::publish(const std::string& exchange, std::string_view routingKey, std::string_view body) {
  // Both travel as AMQP short strings.
  if (exchange.size() > 255) return common::fail("rabbitmq exchange name longer than 255 bytes");
  if (routingKey.size() > 255) return common::fail("rabbitmq routing key longer than 255 bytes");

  std::lock_guard lk(mu_);
  if (!conn_) return common::fail(lostError());
  if (Clock::now() - lastPump_ >= kPumpInterval) pump();
  auto ch = channelFor(exchange);
  if (!ch) return common::fail(ch.error());

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  // With confirmations the broker confirms a persistent message once it is
  // on disk (in a durable queue); a transient one only once it is in memory,
  // where a broker stopping loses it although it was confirmed.
  props.delivery_mode = settings_.confirms ? 2 : 1;
  int st;
  {
    BusyMark busy(busySince_);
    st = amqp_basic_publish(conn_->state(), *ch, bytesOf(exchange), bytesOf(routingKey), 0, 0, &props, bytesOf(body));
  }
  if (st == AMQP_STATUS_OK && settings_.confirms) return awaitConfirm(*ch, exchange);
  if (st != AMQP_STATUS_OK) {
    drop(stallCut_.load() ? fmt::format("no progress writing to the broker for {}s",
                                        std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::nanoseconds(stallLimit_.load()))
                                            .count())
                          : statusText(st));
    return common::fail(lostError());
  }
  return {};
}

// The channel reused for every publish to `exchange`. A broker refusal (an
// unknown exchange, say) closes only that exchange's channel, so publishes to
// other exchanges are never dropped along with it.
common::Result<amqp_channel_t> Publisher::channelFor(const std::string& exchange) {
  if (!conn_) return common::fail(lostError());
  if (auto it = channels_.find(exchange); it != channels_.end()) {
    it->second.lastUse = ++uses_;
    return it->second.id;
  }
  if (channels_.size() >= maxChannels_) {
    auto lru = std::min_element(channels_.begin(), channels_.end(),
                                [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    amqp_channel_t id = lru->second.id;
    channels_.erase(lru);
    BusyMark busy(busySince_);
    if (auto st = conn_->closeChannel(id); !st) {
      drop(st.error().text());
      return common::fail(lostError());
    }
    freeIds_.push_back(id);
  }
  amqp_channel_t id;
  if (!freeIds_.empty()) {
    id = freeIds_.back();
    freeIds_.pop_back();
  } else {
    id = nextId_++;
  }
  common::Status st;
  {
    BusyMark busy(busySince_);
    st = conn_->openChannel(id);
  }
  if (st && settings_.confirms) {
    BusyMark busy(busySince_);
    st = conn_->confirmSelect(id);
  }
  if (!st) {
    drop(st.error().text());
    return common::fail(lostError());
  }
  amqp_maybe_release_buffers_on_channel(conn_->state(), id);
  channels_[exchange] = Channel{id, ++uses_};
  return id;
}

// Waits for the broker's confirmation of the message just published on
// `ch` (one at a time, so the next ack or nack on the channel is its own).
// A nack is a refusal; no answer within the exchange time-out, or a lost
// connection, is a connection failure. Called with mu_ held.
common::Status Publisher::awaitConfirm(amqp_channel_t ch, const std::string& exchange) {
  BusyMark busy(busySince_);
  const auto deadline = Clock::now() + settings_.rpcTimeout;
  while (conn_) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      drop("no publisher confirmation from the broker");
      break;
    }
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    amqp_frame_t frame{};
    int st = amqp_simple_wait_frame_noblock(conn_->state(), &frame, &wait);
    if (st == AMQP_STATUS_TIMEOUT) continue;
    if (st != AMQP_STATUS_OK) {
      drop(statusText(st));
      break;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& m = frame.payload.method;
    if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      conn_->acknowledgeConnectionClose();
      drop(closeText(m));
      break;
    }
    if (frame.channel != ch) continue;
    if (m.id == AMQP_BASIC_ACK_METHOD) return {};
    if (m.id == AMQP_BASIC_NACK_METHOD) return common::fail("rabbitmq broker refused the message (basic.nack)");
    if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
      for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if (it->second.id == ch) {
          channels_.erase(it);
          break;
        }
      }
      conn_->acknowledgeChannelClose(ch);
      freeIds_.push_back(ch);
      return common::fail(
          fmt::format("rabbitmq publish to exchange {} failed: {}", gofmt::quote(exchange), closeText(m)));
    }
  }
  return common::fail(lostError());
}

// Reads what the broker has sent without waiting: heartbeats are answered
// inside rabbitmq-c, closes are acknowledged here. Called with mu_ held.
void Publisher::pump() {
  lastPump_ = Clock::now();
  BusyMark busy(busySince_);
  while (conn_) {
    amqp_frame_t frame{};
    timeval zero{0, 0};
    int st = amqp_simple_wait_frame_noblock(conn_->state(), &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) return;
    if (st != AMQP_STATUS_OK) {
      drop(statusText(st));
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& m = frame.payload.method;
    if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
      conn_->acknowledgeConnectionClose();
      drop(closeText(m));
      return;
    }
    if (m.id == AMQP_CHANNEL_CLOSE_METHOD) {
      std::string exchange;
      for (auto it = channels_.begin(); it != channels_.end(); ++it) {
        if (it->second.id == frame.channel) {
          exchange = it->first;
          channels_.erase(it);
          break;
        }
      }
      logger::Default().Errorf("rabbitmq publish to exchange {} failed: {}", gofmt::quote(exchange), closeText(m));
      conn_->acknowledgeChannelClose(frame.channel);
      freeIds_.push_back(frame.channel);
    }
    amqp_maybe_release_buffers_on_channel(conn_->state(), frame.channel);
  }
}

common::Status Publisher::close() {
  {
    std::lock_guard kl(keeperMu_);
    stopping_ = true;
  }
  keeperCv_.notify_all();
  if (keeper_.joinable()) keeper_.join();

  std::lock_guard lk(mu_);
  if (closed_) return {};
  if (!conn_) {
    auto err = lostError();
    closed_ = true;
    return common::fail(err);
  }
  closed_ = true;
  common::Status st = conn_->close();
  {
    std::lock_guard fl(fdMu_);
    fd_ = -1;
  }
  conn_.reset();
  channels_.clear();
  return st;
}

void Publisher::keeperLoop() {
  for (;;) {
    {
      std::unique_lock kl(keeperMu_);
      if (keeperCv_.wait_for(kl, kKeeperTick, [this] { return stopping_; })) return;
    }
    watchStall();
    bool down = false;
    {
      std::unique_lock lk(mu_, std::try_to_lock);
      if (lk.owns_lock()) {
        if (conn_ && Clock::now() - lastPump_ >= kPumpInterval) pump();
        down = !conn_ && !closed_;
      }
    }
    if (down && Clock::now() >= nextAttempt_) tryReconnect();
  }
}

// A write that makes no progress for several heartbeat periods means the
// broker (or the path to it) is gone; shutting the socket down makes the
// blocked call return so that callers get an error instead of waiting forever.
void Publisher::watchStall() {
  int64_t since = busySince_.load();
  if (since == 0 || nowNs() - since < stallLimit_.load()) return;
  std::lock_guard fl(fdMu_);
  if (fd_ >= 0 && !stallCut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void Publisher::tryReconnect() {
  auto conn = Connection::open(settings_);  // without mu_: publishers fail fast meanwhile
  if (!conn) {
    if (conn.error().text() != redialFailure_) {
      redialFailure_ = conn.error().text();
      logger::Default().Warnf("rabbitmq reconnect to {} failed: {}", settings_.address, redialFailure_);
    }
    nextAttempt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, std::max(std::chrono::milliseconds(1000), settings_.reconnectMax));
    std::lock_guard lk(mu_);
    lost_ = conn.error().text();
    return;
  }
  backoff_ = std::chrono::milliseconds(1000);
  redialFailure_.clear();
  std::lock_guard lk(mu_);
  if (closed_) return;
  install(std::move(*conn));
  logger::Default().Infof("rabbitmq reconnected to {}", settings_.address);
}

}  // namespace mq::rabbit
