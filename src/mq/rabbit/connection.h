#pragma once
// One rabbitmq-c connection, opened and logged in. rabbitmq-c connections are
// not safe for concurrent use: whoever owns a Connection serialises every
// call on it.

#include <amqp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mq/config.h"
#include "mq/tls/tls.h"

namespace mq::rabbit {

// What a connection needs. The password travels as its own value and is
// never put into an address text or a log line.
struct Settings {
  std::string host;
  int port = 5672;
  std::string user;
  std::string password;
  std::string vhost = "/";
  std::string address;  // for log lines: without the password
  std::chrono::seconds heartbeat{10};
  std::chrono::seconds connectTimeout{10};
  // Bounds every synchronous exchange with the broker (login, declarations,
  // channel open/close), so that a silent broker cannot hang a caller.
  std::chrono::seconds rpcTimeout{10};
  // The longest pause between reconnect attempts after a loss.
  std::chrono::milliseconds reconnectMax{10000};
  // Publisher confirms: each publish waits for the broker's basic.ack.
  bool confirms = false;
  // TLS for every connection: the publisher's, each subscription's, and
  // every reconnect of them.
  TlsConfig tls;
};

Settings settingsFrom(const RabbitMQConfig& cfg);

// Broker and library errors as text. A broker exception reads like
// `Exception (404) Reason: "NOT_FOUND - no exchange 'x' in vhost '/'"`.
std::string replyText(const amqp_rpc_reply_t& reply);
std::string statusText(int status);
// The text of a connection.close or channel.close method sent by the broker.
std::string closeText(const amqp_method_t& method);

inline amqp_bytes_t bytesOf(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline std::string stringOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> open(const Settings& s);
  ~Connection();  // drops the socket without the closing handshake
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  amqp_connection_state_t state() const { return state_; }
  int fd() const;
  std::chrono::seconds heartbeat() const;

  common::Status openChannel(amqp_channel_t ch);
  // Puts the channel into confirm mode.
  common::Status confirmSelect(amqp_channel_t ch);
  common::Status closeChannel(amqp_channel_t ch);
  // The closing handshake; the connection is unusable afterwards.
  common::Status close();

  // Checks the reply of the last synchronous call made through rabbitmq-c.
  common::Status lastReply();

  // Answers a close sent by the broker, as the protocol requires.
  void acknowledgeChannelClose(amqp_channel_t ch);
  void acknowledgeConnectionClose();

 private:
  explicit Connection(amqp_connection_state_t st) : state_(st) {}
  // Opens `sock` (a TLS socket object) through our context; the broker's
  // certificate is checked there.
  common::Status openTls(amqp_socket_t* sock, const Settings& s);
  common::Status login(const Settings& s);
  amqp_connection_state_t state_;
  // Written by the TLS context's verification, which the connection owns.
  tls::FailureNote tlsFailure_;
};

}  // namespace mq::rabbit
