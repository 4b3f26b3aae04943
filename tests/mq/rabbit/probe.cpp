/*
 * Talks to RabbitMQ through rabbitmq-c, apart from the connector under test, to set up exchanges
 * and queues and read back what arrived. The constructor connects, logs in and opens channel 1,
 * which the declarations and `get` share; `queueExists` and `drain` take channels of their own
 * from `nextChannel_`. Calls block, and failures they detect are thrown as std::runtime_error. An
 * exchange must exist before a queue is bound to it. One connection carries everything, so a probe
 * must not be used from two threads at once.
 */
#include "probe.h"

#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

namespace rabbittest {

namespace {
// Borrows the string's memory without copying, so `s` must outlive the library call. The cast is
// needed because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t b(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies by length, so zero bytes survive and the result stays valid after the library's buffers
// are released.
std::string str(amqp_bytes_t v) { return std::string(static_cast<const char*>(v.bytes), v.len); }
}  // namespace

Probe::Probe(const std::string& host, int port, const std::string& user, const std::string& password) {
  conn_ = amqp_new_connection();
  // A probe that cannot connect (tests retry while the broker is away)
  // never reaches its destructor: the connection is freed here.
  try {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(sock, host.c_str(), port) != AMQP_STATUS_OK) throw std::runtime_error("probe: connect failed");
    // The heartbeat argument is 0, which turns heartbeats off: a probe may sit idle between calls
    // without being dropped for silence.
    amqp_rpc_reply_t r =
        amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe: login failed");
    amqp_channel_open(conn_, 1);
    check("channel.open");
  } catch (...) {
    amqp_destroy_connection(conn_);
    throw;
  }
}

Probe::~Probe() {
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

// Reads the outcome of the latest synchronous call on the connection, so it must directly follow
// the call it names.
void Probe::check(const char* what) {
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error(std::string("probe: ") + what + " failed");
  }
}

void Probe::declareTopicExchange(const std::string& exchange) {
  amqp_exchange_declare(conn_, 1, b(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, amqp_empty_table);
  check("exchange.declare");
}

void Probe::declareBoundQueue(const std::string& queue, const std::string& exchange, const std::string& bindingKey,
                              bool durable) {
  // Deleting first empties the queue and lets it be declared with another `durable` value, which
  // RabbitMQ refuses for an existing queue. Deleting a missing queue is no error there.
  amqp_queue_delete(conn_, 1, b(queue), 0, 0);
  check("queue.delete");
  amqp_queue_declare(conn_, 1, b(queue), 0, durable ? 1 : 0, 0, 0, amqp_empty_table);
  check("queue.declare");
  amqp_queue_bind(conn_, 1, b(queue), b(exchange), b(bindingKey), amqp_empty_table);
  check("queue.bind");
}

void Probe::declareExchangeWithQueue(const std::string& exchange, const std::string& queue,
                                     const std::string& bindingKey) {
  declareTopicExchange(exchange);
  declareBoundQueue(queue, exchange, bindingKey);
}

// With maxLength 2, two waiting messages fill the queue and a third is turned away instead of
// pushing out the oldest; a publisher using confirms gets a nack for it.
void Probe::declareRejectingQueue(const std::string& queue, const std::string& exchange,
                                  const std::string& bindingKey, int maxLength) {
  amqp_queue_delete(conn_, 1, b(queue), 0, 0);
  check("queue.delete");
  amqp_table_entry_t entries[2];
  entries[0].key = amqp_cstring_bytes("x-max-length");
  entries[0].value.kind = AMQP_FIELD_KIND_I32;
  entries[0].value.value.i32 = maxLength;
  entries[1].key = amqp_cstring_bytes("x-overflow");
  entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  // The table points at `entries` without copying, so the array has to live until the declare has
  // been sent.
  const amqp_table_t args{2, entries};
  amqp_queue_declare(conn_, 1, b(queue), 0, 0, 0, 0, args);
  check("queue.declare");
  amqp_queue_bind(conn_, 1, b(queue), b(exchange), b(bindingKey), amqp_empty_table);
  check("queue.bind");
}

bool Probe::queueExists(const std::string& queue) {
  // A passive declare of a missing queue closes its channel, so use a fresh one.
  amqp_channel_t ch = nextChannel_++;
  amqp_channel_open(conn_, ch);
  check("channel.open");
  amqp_queue_declare(conn_, ch, b(queue), 1, 0, 0, 0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    return true;
  }
  // The broker closed the channel, which is read as "no such queue". Its close must be answered
  // with close-ok; channel 1 and the connection stay usable.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return false;
  }
  throw std::runtime_error("probe: passive queue.declare failed");
}

// Polls every 20 ms, so a limit of 50 ms gives about three tries; a limit of zero returns nullopt
// without asking. Fetching with no_ack set removes the message from the queue.
std::optional<Message> Probe::get(const std::string& queue, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    amqp_maybe_release_buffers(conn_);
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, b(queue), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe: basic.get failed");
    if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
      Message m;
      m.routingKey = str(ok->routing_key);
      amqp_message_t msg;
      // The get-ok reply carries just the envelope data; header and body follow as separate frames
      // and must be read before channel 1 is used again.
      if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        throw std::runtime_error("probe: reading a message failed");
      }
      m.body = str(msg.body);
      // The flags tell which properties the publisher set; an absent one leaves the field of `m`
      // at its default.
      if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) m.contentType = str(msg.properties.content_type);
      if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.deliveryMode = msg.properties.delivery_mode;
      amqp_destroy_message(&msg);
      return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Returns fewer than `count` messages if the limit passes first. The consumer runs with no_ack, so
// messages the broker has already pushed beyond `count` are gone from the queue as well.
std::vector<Message> Probe::drain(const std::string& queue, size_t count, std::chrono::milliseconds limit) {
  amqp_channel_t ch = nextChannel_++;
  amqp_channel_open(conn_, ch);
  check("channel.open");
  amqp_basic_consume(conn_, ch, b(queue), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  check("basic.consume");
  std::vector<Message> out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    // Waits at most 100 ms at a time, so the deadline is checked again even when nothing arrives.
    timeval tv{0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe: consuming failed");
    // Content type and delivery mode are left blank here whatever the message carried; use `get`
    // to check them.
    out.push_back(Message{str(env.routing_key), str(env.message.body), "", 0});
    amqp_destroy_envelope(&env);
  }
  amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  return out;
}

}  // namespace rabbittest
