#pragma once
// The operations listener: /metrics (the Prometheus text format), /units
// (the state of each unit, JSON) and, when the driver gives a console
// source, the operations console; on threads of its own, so a scrape or a
// page never runs on an io thread or a gRPC thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "metrics/console_source.h"

namespace httplib {
class Server;
}

namespace metrics {

class FleetHistory;

// The /units document; `phone` set: only that unit.
using UnitsSource = std::function<std::string(const std::optional<std::string>& phone)>;

struct ListenerOptions {
  UnitsSource units;
  // None: no console, /metrics and /units only.
  std::shared_ptr<ConsoleSource> console;
  // Empty: every page open to whoever reaches the address.
  std::string token;
  // How often the console's fleet history is sampled.
  std::chrono::milliseconds historyPeriod{5000};
  // Both set (PEM contents): HTTPS only, with this certificate chain and key.
  std::string certPem;
  std::string keyPem;
};

class Listener {
 public:
  Listener();
  ~Listener();  // stops serving and joins the thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0: a free one) and serves from a thread of its
  // own. Fails with the reason when the address cannot be bound or the
  // certificate and key cannot be used.
  std::optional<std::string> start(const std::string& host, int port, ListenerOptions options);
  std::optional<std::string> start(const std::string& host, int port, UnitsSource units) {
    ListenerOptions options;
    options.units = std::move(units);
    return start(host, port, std::move(options));
  }
  uint16_t port() const { return port_; }
  void stop();

  // Threads serving requests. A request holds one only while it is
  // answered: connections are closed after each answer and nothing
  // streams, so open console pages never keep a scrape waiting.
  static constexpr size_t kThreads = 6;
  // Of those, at most this many wait for a unit's next frames (a console
  // page streaming them); the others stay free for scrapes and pages.
  static constexpr size_t kWaitingFrames = 3;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<FleetHistory> history_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace metrics
