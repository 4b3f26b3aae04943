#pragma once
// The operations listener: /metrics (the Prometheus text format) and
// /units (the state of each unit, JSON) on a thread of its own, so a scrape
// never runs on an io thread or a gRPC thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace metrics {

// The /units document; `phone` set: only that unit.
using UnitsSource = std::function<std::string(const std::optional<std::string>& phone)>;

class Listener {
 public:
  Listener();
  ~Listener();  // stops serving and joins the thread
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0: a free one) and serves from a thread of its
  // own. Fails with the reason when the address cannot be bound.
  std::optional<std::string> start(const std::string& host, int port, UnitsSource units);
  uint16_t port() const { return port_; }
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace metrics
