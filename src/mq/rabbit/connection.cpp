/*
 * Opens broker connections over rabbitmq-c, logs them in, and turns its status codes and replies
 * into error text. With TLS, rabbitmq-c dials the host itself through a context that is configured
 * first; without it, dial() tries the resolved addresses in turn and hands the connected
 * descriptor over. Both paths end in login(), and a failure on either returns an error and
 * releases what was opened. Later calls share one rabbitmq-c state, whose latest reply must be
 * read before the next synchronous call replaces it.
 */
#include "mq/rabbit/connection.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/gofmt.h"

namespace mq::rabbit {

namespace {

// Go's %2F-style escapes in a virtual host are honoured, since configurations
// written for an address text may carry them.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present, so a malformed escape such as "%2" or "%zz" is copied
    // unchanged. The text is decoded once: "a%2Fb" gives "a/b", and "%252F" gives "%2F", not "/".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string errnoText(int err) { return common::lowerFirst(std::strerror(err)); }

std::string endpointText(const sockaddr* sa, int port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    // The brackets keep the address's own colons apart from the port's, as in "[::1]:5672".
    return fmt::format("[{}]:{}", buf, port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

// A non-blocking connect bounded by `limit`; the socket stays non-blocking,
// which is how rabbitmq-c drives its own sockets.
common::Result<int> connectOne(const addrinfo* ai, int port, std::chrono::seconds limit) {
  const std::string where = endpointText(ai->ai_addr, port);
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return common::fail(fmt::format("dial tcp {}: socket: {}", where, errnoText(errno)));
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  // EINPROGRESS means the connect goes on in the background and is awaited below; a connect that
  // succeeds at once skips the wait.
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return common::fail(fmt::format("dial tcp {}: connect: {}", where, errnoText(err)));
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return common::fail(fmt::format("dial tcp {}: i/o timeout", where));
    }
    // Being writable does not mean being connected: poll() also wakes for a refused connect, and
    // SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      ::close(fd);
      return common::fail(fmt::format("dial tcp {}: connect: {}", where, errnoText(n < 0 ? errno : err)));
    }
  }
  // TCP_NODELAY sends small frames at once instead of holding them back to be merged with later
  // ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return fd;
}

common::Result<int> dial(const Settings& s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(s.port);
  if (int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return common::fail(fmt::format("dial tcp: lookup {}: {}", s.host, ::gai_strerror(rc)));
  }
  // Returned only when the lookup yields an empty list; otherwise the first attempt replaces it.
  common::Result<int> last = common::fail(fmt::format("dial tcp: lookup {}: no address", s.host));
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Each address gets the full limit, so two silent addresses at 10 seconds each take about 20
    // seconds to fail. Only the last address's error is reported.
    last = connectOne(ai, s.port, s.connectTimeout);
    if (last) break;
  }
  ::freeaddrinfo(list);
  return last;
}

timeval toTimeval(std::chrono::seconds d) { return timeval{static_cast<time_t>(d.count()), 0}; }

}  // namespace

Settings settingsFrom(const RabbitMQConfig& cfg) {
  Settings s;
  s.host = cfg.Host;
  s.port = cfg.Port;
  s.user = cfg.Username;
  s.password = cfg.Password;
  // An empty name selects the broker's default virtual host, "/".
  s.vhost = cfg.VHost.empty() ? "/" : percentDecode(cfg.VHost);
  s.address = cfg.DNS();
  s.reconnectMax = cfg.ReconnectMax;
  s.confirms = cfg.Confirms;
  s.tls = cfg.Tls;
  // The heartbeat, connect and exchange time-outs are not set from the configuration here and keep
  // the defaults declared in Settings.
  return s;
}

std::string closeText(const amqp_method_t& method) {
  // `decoded` is an untyped pointer, so the id must be checked before the cast.
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: {}", m->reply_code, gofmt::quote(stringOf(m->reply_text)));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: {}", m->reply_code, gofmt::quote(stringOf(m->reply_text)));
  }
  // The id is printed in hex, class in the upper half and method in the lower: basic.ack (60, 80)
  // reads 0x003C0050.
  return fmt::format("unexpected method 0x{:08X} from the broker", method.id);
}

std::string statusText(int status) { return amqp_error_string2(status); }

std::string replyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      // Empty text stands for success, so callers test the reply type before building an error
      // from it.
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing reply from the broker";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return statusText(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return closeText(reply.reply);
  }
  return "unknown reply from the broker";
}

common::Status Connection::openTls(amqp_socket_t* sock, const Settings& s) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  // The context must be ready before the socket is opened, since the TLS handshake runs inside
  // that call.
  if (auto st = tls::configureClient(ctx, s.tls, s.host, &tlsFailure_); !st) return st;
  // The name is checked by the context (the host or `serverName`), not by
  // rabbitmq-c, which knows only the host.
  amqp_ssl_socket_set_verify_peer(sock, s.tls.InsecureSkipVerify ? 0 : 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  const timeval limit = toTimeval(s.connectTimeout);
  if (int rc = amqp_socket_open_noblock(sock, s.host.c_str(), s.port, &limit); rc != AMQP_STATUS_OK) {
    // The status code alone rarely says why a handshake failed, so the reason noted during
    // verification is preferred, then OpenSSL's queued errors. With neither, the status text
    // stands alone.
    std::string reason = tlsFailure_.take();
    if (reason.empty()) reason = tls::queuedErrors();
    const std::string where = fmt::format("dial tls {}:{}: {}", s.host, s.port, statusText(rc));
    return common::fail(reason.empty() ? where : where + ": " + reason);
  }
  return {};
}

common::Result<std::unique_ptr<Connection>> Connection::open(const Settings& s) {
  if (s.tls.Enable) {
    amqp_connection_state_t st = amqp_new_connection();
    // Owned from here on, so every early return below also destroys the rabbitmq-c state and the
    // socket attached to it.
    std::unique_ptr<Connection> conn(new Connection(st));
    amqp_socket_t* sock = amqp_ssl_socket_new(st);
    if (!sock) return common::fail("rabbitmq: cannot create a TLS socket object");
    if (auto opened = conn->openTls(sock, s); !opened) return common::fail(opened.error());
    if (auto in = conn->login(s); !in) return common::fail(in.error());
    return conn;
  }
  auto fd = dial(s);
  if (!fd) return common::fail(fd.error());
  amqp_connection_state_t st = amqp_new_connection();
  std::unique_ptr<Connection> conn(new Connection(st));
  amqp_socket_t* sock = amqp_tcp_socket_new(st);
  // The descriptor has not been handed over yet, so destroying the connection would not close it.
  if (!sock) {
    ::close(*fd);
    return common::fail("rabbitmq: cannot create a socket object");
  }
  amqp_tcp_socket_set_sockfd(sock, *fd);  // the connection owns the descriptor from here on
  if (auto in = conn->login(s); !in) return common::fail(in.error());
  return conn;
}

common::Status Connection::login(const Settings& s) {
  amqp_connection_state_t st = state_;
  const timeval rpc = toTimeval(s.rpcTimeout);
  // The first limit bounds the login exchange, the second the synchronous calls made afterwards.
  amqp_set_handshake_timeout(st, &rpc);
  amqp_set_rpc_timeout(st, &rpc);
  // channel_max 0 takes the broker's maximum; the frame size is the broker's
  // default and is lowered to the broker's own value when that is smaller.
  amqp_rpc_reply_t r =
      amqp_login(st, s.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(s.heartbeat.count()),
                 AMQP_SASL_METHOD_PLAIN, s.user.c_str(), s.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return common::fail(replyText(r));
  return {};
}

Connection::~Connection() { amqp_destroy_connection(state_); }

// The descriptor still belongs to the connection: a caller may shut it down but must not close it.
int Connection::fd() const { return amqp_get_sockfd(state_); }

// The value agreed with the broker at login, which may differ from the one in Settings; zero means
// heartbeats are off.
std::chrono::seconds Connection::heartbeat() const { return std::chrono::seconds(amqp_get_heartbeat(state_)); }

common::Status Connection::lastReply() {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  // Only a connection close is answered here. A channel close is just reported, and
  // acknowledgeChannelClose() is the separate call that answers it.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    acknowledgeConnectionClose();
  }
  return common::fail(replyText(r));
}

common::Status Connection::openChannel(amqp_channel_t ch) {
  // The returned pointer is ignored because lastReply() tells success from failure and gives the
  // reason.
  amqp_channel_open(state_, ch);
  return lastReply();
}

common::Status Connection::confirmSelect(amqp_channel_t ch) {
  amqp_confirm_select(state_, ch);
  return lastReply();
}

common::Status Connection::closeChannel(amqp_channel_t ch) {
  // Unlike opening, this call returns its reply directly, so lastReply() is not needed.
  amqp_rpc_reply_t r = amqp_channel_close(state_, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return common::fail(replyText(r));
}

common::Status Connection::close() {
  // The handshake does not free the state; the destructor still does.
  amqp_rpc_reply_t r = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return common::fail(replyText(r));
}

void Connection::acknowledgeChannelClose(amqp_channel_t ch) {
  // The close-ok method has no fields. The channel number may be opened again only after it has
  // been sent, which is why Publisher frees the id after this call.
  amqp_channel_close_ok_t ok{};
  amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
}

void Connection::acknowledgeConnectionClose() {
  amqp_connection_close_ok_t ok{};
  // Channel 0 is reserved by AMQP for methods that concern the whole connection.
  amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
}

}  // namespace mq::rabbit
