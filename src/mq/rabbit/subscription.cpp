#include "mq/rabbit/subscription.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "logger/logger.h"

namespace mq::rabbit {

namespace {
constexpr timeval kReceiveSlice{0, 200000};  // how often the receiving thread looks at the stop flag
}

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(1000);
constexpr auto kMaxRetry = std::chrono::milliseconds(10000);

// A connection of its own with the queue, the exchange and the binding
// declared and the consumer started on kChannel.
common::Result<std::unique_ptr<Connection>> consumeOn(const Settings& settings, const ConsumerSpec& spec,
                                                      amqp_channel_t channel) {
  auto opened = Connection::open(settings);
  if (!opened) return common::fail(opened.error());
  auto conn = std::move(*opened);
  amqp_connection_state_t st = conn->state();

  if (auto r = conn->openChannel(channel); !r) return common::fail(r.error());
  amqp_queue_declare(st, channel, bytesOf(spec.queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                     /*auto_delete=*/1, amqp_empty_table);
  if (auto r = conn->lastReply(); !r) return common::fail(r.error());
  amqp_exchange_declare(st, channel, bytesOf(spec.exchange), amqp_cstring_bytes("topic"), /*passive=*/0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  if (auto r = conn->lastReply(); !r) return common::fail(r.error());
  amqp_queue_bind(st, channel, bytesOf(spec.queue), bytesOf(spec.exchange), bytesOf(spec.bindingKey), amqp_empty_table);
  if (auto r = conn->lastReply(); !r) return common::fail(r.error());
  amqp_basic_qos(st, channel, /*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/0);
  if (auto r = conn->lastReply(); !r) return common::fail(r.error());
  amqp_basic_consume(st, channel, bytesOf(spec.queue), bytesOf(spec.bindingKey), /*no_local=*/0,
                     /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
  if (auto r = conn->lastReply(); !r) return common::fail(r.error());
  return conn;
}

}  // namespace

common::Result<std::shared_ptr<Subscription>> Subscription::start(const Settings& settings, ConsumerSpec spec) {
  if (spec.bindingKey.size() > 255) return common::fail("rabbitmq binding key longer than 255 bytes");
  if (spec.queue.size() > 255) return common::fail("rabbitmq queue name longer than 255 bytes");
  if (spec.exchange.size() > 255) return common::fail("rabbitmq exchange name longer than 255 bytes");
  auto conn = consumeOn(settings, spec, kChannel);
  if (!conn) return common::fail(conn.error());

  std::shared_ptr<Subscription> sub(new Subscription(settings, std::move(*conn), std::move(spec)));
  // The thread keeps its subscription alive, so a handler may end its own
  // subscription while it runs.
  sub->thread_ = std::thread([self = sub] { self->run(); });
  return sub;
}

Subscription::Subscription(Settings settings, std::unique_ptr<Connection> conn, ConsumerSpec spec)
    : settings_(std::move(settings)), conn_(std::move(conn)), spec_(std::move(spec)) {}

Subscription::~Subscription() {
  stop_.store(true);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner was the thread itself, which is finishing
    } else {
      thread_.join();
    }
  }
}

common::Status Subscription::cancel() {
  stop_.store(true);
  if (thread_.get_id() == std::this_thread::get_id()) return {};  // cancelled once the handler returns
  {
    std::lock_guard jl(joinMu_);
    if (thread_.joinable()) thread_.join();
  }
  std::lock_guard lk(mu_);
  if (ended_) return common::fail(*ended_);
  return cancelResult_;
}

// Receives until stopped. A consumer that ends on its own (the connection
// lost, the broker closing it or cancelling the consumer, as on a broker
// restart) is started again on a new connection, so the subscription lives
// until it is cancelled.
void Subscription::run() {
  while (!stop_.load()) {
    while (!stop_.load() && receiveOne()) {
    }
    if (stop_.load()) break;
    conn_.reset();
    if (!resume()) break;
  }
  if (conn_ && !ended_) {
    // No wait for the broker's answer; the closing handshake that follows
    // settles it anyway.
    amqp_basic_cancel_t req{bytesOf(spec_.bindingKey), /*nowait=*/1};
    int st = amqp_send_method(conn_->state(), kChannel, AMQP_BASIC_CANCEL_METHOD, &req);
    common::Status result;
    if (st != AMQP_STATUS_OK) result = common::fail(statusText(st));
    (void)conn_->close();
    std::lock_guard lk(mu_);
    cancelResult_ = result;
  }
  conn_.reset();
}

// Opens a new connection and starts the consumer again, retrying with a
// growing pause; false when the subscription is cancelled meanwhile. Until it
// succeeds, cancel() reports the loss. Deliveries are acknowledged
// automatically, so the broker never sends one message twice; the queue goes
// with its last consumer, so messages published while no consumer existed
// are not delivered.
bool Subscription::resume() {
  auto pause = kFirstRetry;
  while (true) {
    for (auto waited = std::chrono::milliseconds(0); waited < pause; waited += std::chrono::milliseconds(100)) {
      if (stop_.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stop_.load()) return false;
    auto conn = consumeOn(settings_, spec_, kChannel);
    if (conn) {
      conn_ = std::move(*conn);
      {
        std::lock_guard lk(mu_);
        ended_.reset();
      }
      logger::Default().Infof("rabbitmq consumer {} resumed on {}", gofmt::quote(tag()), settings_.address);
      return true;
    }
    logger::Default().Errorf("rabbitmq consumer {} not resumed: {}", gofmt::quote(tag()), conn.error().text());
    pause = std::min(pause * 2, kMaxRetry);
  }
}

// Waits a short while for one delivery; false once the consumer has ended.
bool Subscription::receiveOne() {
  amqp_connection_state_t st = conn_->state();
  amqp_maybe_release_buffers(st);
  amqp_envelope_t env{};
  timeval slice = kReceiveSlice;
  amqp_rpc_reply_t r = amqp_consume_message(st, &env, &slice, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    deliver(env);
    amqp_destroy_envelope(&env);
    return true;
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    if (r.library_error == AMQP_STATUS_TIMEOUT) return true;
    if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) return handleStrayFrame();
  }
  finish(common::Error(fmt::format("rabbitmq connection lost: {}", replyText(r))));
  return false;
}

void Subscription::deliver(const amqp_envelope_t& env) {
  const std::string topic = stringOf(env.routing_key);
  const std::string_view body(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
  try {
    spec_.handler(topic, splitN(topic, ".", spec_.splitN), body);
  } catch (const std::exception& e) {
    logger::Default().Errorf("rabbitmq handler of {} failed: {}", gofmt::quote(tag()), e.what());
  } catch (...) {
    logger::Default().Errorf("rabbitmq handler of {} failed", gofmt::quote(tag()));
  }
}

// A frame other than a delivery: the broker closing or cancelling ends the
// consumer; anything else is ignored.
bool Subscription::handleStrayFrame() {
  amqp_frame_t frame{};
  timeval slice = kReceiveSlice;
  int st = amqp_simple_wait_frame_noblock(conn_->state(), &frame, &slice);
  if (st == AMQP_STATUS_TIMEOUT) return true;
  if (st != AMQP_STATUS_OK) {
    finish(common::Error(fmt::format("rabbitmq connection lost: {}", statusText(st))));
    return false;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;
  const amqp_method_t& m = frame.payload.method;
  switch (m.id) {
    case AMQP_BASIC_CANCEL_METHOD:
      finish(common::Error(fmt::format("rabbitmq consumer {} cancelled by the broker", gofmt::quote(tag()))));
      return false;
    case AMQP_CHANNEL_CLOSE_METHOD:
      conn_->acknowledgeChannelClose(frame.channel);
      finish(common::Error(closeText(m)));
      return false;
    case AMQP_CONNECTION_CLOSE_METHOD:
      conn_->acknowledgeConnectionClose();
      finish(common::Error(fmt::format("rabbitmq connection lost: {}", closeText(m))));
      return false;
    default:
      return true;
  }
}

void Subscription::finish(std::optional<common::Error> why) {
  if (why) logger::Default().Errorf("rabbitmq consumer {} ended: {}", gofmt::quote(tag()), why->text());
  std::lock_guard lk(mu_);
  ended_ = std::move(why);
}

}  // namespace mq::rabbit
