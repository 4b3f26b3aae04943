// The driver publishes on its topic exchange with the routing keys
// data.<project>.<table>.<device> and logs.<project>.<level>.<table>.<device>.
// The exchange is declared here, before the driver starts, because the
// driver only publishes to it; one exclusive queue takes both kinds.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "sources.h"

namespace fleetsub {

namespace {

amqp_bytes_t bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(amqp_bytes_t b) { return {static_cast<const char*>(b.bytes), b.len}; }

bool ok(amqp_connection_state_t conn, const char* what) {
  if (amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "ravik-fleet-sub: AMQP %s failed\n", what);
  return false;
}

// An exclusive, server-named queue bound to the exchange for both kinds of
// message; its name, or empty on failure.
std::string bindQueue(amqp_connection_state_t conn, const std::string& exchange) {
  amqp_exchange_declare(conn, 1, bytes(exchange), amqp_cstring_bytes("topic"), 0, 0, 0, 0, amqp_empty_table);
  if (!ok(conn, "exchange.declare")) return {};
  amqp_queue_declare_ok_t* q = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!ok(conn, "queue.declare")) return {};
  std::string queue(view(q->queue));
  for (const char* key : {"data.#", "logs.#"}) {
    amqp_queue_bind(conn, 1, bytes(queue), bytes(exchange), amqp_cstring_bytes(key), amqp_empty_table);
    if (!ok(conn, "queue.bind")) return {};
  }
  return queue;
}

void take(Record& rec, const amqp_envelope_t& env, long long at) {
  const std::string_view key = view(env.routing_key);
  const std::string_view device = last(key, '.');
  if (key.starts_with("data."))
    rec.point(at, view(env.message.body), device);
  else
    rec.log(at, part(key, 2, '.'), device);
}

}  // namespace

int followRabbit(const Source& src, Record& rec, const WaitForStop& waitForStop) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, src.host.c_str(), src.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "ravik-fleet-sub: cannot connect to %s:%d\n", src.host.c_str(), src.port);
    return 1;
  }
  if (amqp_login(conn, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, src.username.c_str(),
                 src.password.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "ravik-fleet-sub: AMQP login as %s failed\n", src.username.c_str());
    return 1;
  }
  amqp_channel_open(conn, 1);
  if (!ok(conn, "channel.open")) return 1;
  const std::string queue = bindQueue(conn, src.exchange);
  if (queue.empty()) return 1;
  // Acknowledged on delivery: the broker hands messages over as fast as they come.
  amqp_basic_consume(conn, 1, bytes(queue), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (!ok(conn, "basic.consume")) return 1;
  announceSubscribed();

  std::atomic<bool> stopping{false};
  int status = 0;
  std::thread reader([&] {
    while (!stopping) {
      amqp_maybe_release_buffers(conn);
      amqp_envelope_t env;
      timeval tv{0, 200000};
      const amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        std::fprintf(stderr, "ravik-fleet-sub: AMQP consuming failed\n");
        status = 1;
        return;
      }
      take(rec, env, nowMicros());
      amqp_destroy_envelope(&env);
    }
  });
  waitForStop();
  stopping = true;
  reader.join();
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return status;
}

}  // namespace fleetsub
