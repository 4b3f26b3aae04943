#include "metrics/listener.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "metrics/metrics.h"

namespace metrics {

Listener::Listener() = default;

Listener::~Listener() { stop(); }

std::optional<std::string> Listener::start(const std::string& host, int port, UnitsSource units) {
  if (server_) return "already serving";
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics::get().render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  srv->Get("/units", [units](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> phone;
    if (req.has_param("phone")) phone = req.get_param_value("phone");
    res.set_content(units ? units(phone) : std::string("{\"units\":[]}"), "application/json");
  });
  // Two threads: a scrape and a look at /units may come together; more
  // would only take cores from the units.
  srv->new_task_queue = [] { return new httplib::ThreadPool(2); };
  int bound = port;
  if (port == 0) {
    bound = srv->bind_to_any_port(host);
  } else if (!srv->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) return "listen tcp " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
  port_ = static_cast<uint16_t>(bound);
  server_ = std::move(srv);
  thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
  return std::nullopt;
}

void Listener::stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace metrics
