#pragma once
// A private rabbitmq-server for tests: its own node name, free loopback
// ports, its own folders and its own epmd, all ended by process id. A broker
// takes 5-15 s to start, so a test binary normally shares one (shared()).

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

struct RabbitMQOptions {
  int heartbeatSeconds = 0;  // the broker's heartbeat offer; 0 keeps its default
  // A TLS listener besides the plain one (tlsPort()), with this certificate
  // and key (PEM files; copied into the node's folder for its user).
  std::string certFile;
  std::string keyFile;
  std::string caFile;
};

class RabbitMQServer {
 public:
  using Options = RabbitMQOptions;

  // Starts the broker and waits until it accepts connections; throws
  // std::runtime_error (with the broker's output) when it does not start.
  explicit RabbitMQServer(Options opts);
  RabbitMQServer() : RabbitMQServer(Options{}) {}
  ~RabbitMQServer();
  RabbitMQServer(const RabbitMQServer&) = delete;
  RabbitMQServer& operator=(const RabbitMQServer&) = delete;

  // One broker per test binary, started on first use (the first caller's
  // options win) and ended when the binary exits.
  static RabbitMQServer& shared(Options opts = {});

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // The TLS listener's port; 0 without one.
  int tlsPort() const { return tlsPort_; }
  const std::string& nodeName() const { return node_; }
  // The default administrator, allowed from loopback.
  static constexpr const char* user() { return "guest"; }
  static constexpr const char* password() { return "guest"; }

  // rabbitmqctl against this node, with the node's environment. Debian's
  // wrapper passes arguments through a shell inside double quotes, so
  // arguments must not contain '$', '`', '\' or '"'.
  RunResult ctl(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Freezes and thaws the whole broker (SIGSTOP / SIGCONT to its process
  // tree): a peer that accepts bytes into its socket but never reads them.
  void pause() const;
  void resume() const;

  // A user with every right on the virtual host "/"; throws on failure.
  void addUser(const std::string& user, const std::string& password) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::string node_;
  int port_ = 0;
  int tlsPort_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> epmd_;
  std::unique_ptr<Process> server_;
};

}  // namespace testsupport
