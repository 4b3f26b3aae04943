#pragma once
// The unit server: the listener the units dial into and their login. A
// logged-in unit is handed to the registry after the hold-off.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "logger/logger.h"
#include "services/server/connection_guard.h"
#include "services/server/io_threads.h"
#include "services/server/quiet_log.h"
#include "services/session/unit_registry.h"

namespace services {

struct UnitServerSettings {
  int port = 0;                                                 // server.port; 0: any free port
  std::chrono::nanoseconds loginTimeout{0};                     // server.loginTimeout; 0 or less: none
  std::chrono::milliseconds holdOff{std::chrono::seconds(10)};  // login to registration
  // server.proxyProtocol: every connection begins with a balancer's PROXY
  // header, and the unit is whom the header names.
  bool proxyProtocol = false;
};

// Whom the unit port lets in; the defaults let every unit in, as the
// platform's units expect.
struct UnitPortGuards {
  GuardSettings connections;  // checked before a login is read
  // server.takeover keepLive: a login for a phone whose registered
  // connection is live gets no "OK" and is closed.
  bool keepLive = false;
  // server.unknownPhone close: a phone without devices is closed, not kept.
  bool closeUnknownPhones = false;
};

class UnitServer {
 public:
  UnitServer(IoThreads& io, UnitRegistry& registry, UnitServerSettings settings, UnitPortGuards guards = {});

  // ReadRun: opens the unit listener on the port and starts accepting.
  common::Status ReadRun();
  // The port the listener is bound to (0 before ReadRun).
  uint16_t port() const { return port_.load(); }
  // A unit is registered this long after its login (tests shorten it).
  void setHoldOff(std::chrono::milliseconds d) { holdOff_ = d; }

 private:
  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  // handlerConn: one accepted connection: login, answer, hold-off, registration.
  asio::awaitable<void> handlerConn(asio::ip::tcp::socket conn);
  // The checks of the accept loop: whether there are any, and whether a
  // new connection from `peer` is closed.
  bool checksAtAccept() const;
  bool refusedAtAccept(const asio::ip::tcp::endpoint& peer, const logger::Logger& log);
  // Behind a balancer: reads its header, takes the unit's address from it
  // into `peer` and runs the source checks on that. The login bytes that
  // came with the header, empty when none did; nullopt: the connection is
  // refused or failed (counted and logged) and is to be closed.
  asio::awaitable<std::optional<std::string>> readBalancerHeader(asio::ip::tcp::socket& conn,
                                                                 asio::ip::tcp::endpoint& peer,
                                                                 const logger::Logger& log);
  logger::Logger log() const;

  // The unit connections open: those logging in and the registered ones.
  size_t openConnections() const;
  // With server.takeover keepLive: whether `phone`'s login is refused.
  bool refusedAsTakeover(const std::string& phone, const std::string& remote, const asio::ip::address& from,
                         const logger::Logger& log);

  IoThreads& io_;
  UnitRegistry& registry_;
  const UnitServerSettings settings_;
  const bool keepLive_;
  QuietLog quiet_;
  ConnectionGuard guard_;  // on the accept loop only
  std::atomic<size_t> loggingIn_{0};  // accepted and not yet registered or dropped
  std::atomic<uint16_t> port_{0};
  std::atomic<std::chrono::milliseconds> holdOff_;
};

}  // namespace services
