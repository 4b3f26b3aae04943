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
#include "services/server/io_threads.h"
#include "services/session/unit_registry.h"

namespace services {

struct UnitServerSettings {
  int port = 0;                                                 // server.port; 0: any free port
  std::chrono::nanoseconds loginTimeout{0};                     // server.loginTimeout; 0 or less: none
  std::chrono::milliseconds holdOff{std::chrono::seconds(10)};  // login to registration
};

class UnitServer {
 public:
  UnitServer(IoThreads& io, UnitRegistry& registry, UnitServerSettings settings);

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
  logger::Logger log() const;

  IoThreads& io_;
  UnitRegistry& registry_;
  const UnitServerSettings settings_;
  std::atomic<uint16_t> port_{0};
  std::atomic<std::chrono::milliseconds> holdOff_;
};

}  // namespace services
