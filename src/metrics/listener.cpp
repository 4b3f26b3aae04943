#include "metrics/listener.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "metrics/access.h"
#include "metrics/console.h"
#include "metrics/console_pages.h"
#include "metrics/fleet_history.h"
#include "metrics/metrics.h"
#include "metrics/tls_context.h"

namespace metrics {

Listener::Listener() = default;

Listener::~Listener() { stop(); }

namespace {

// Plain HTTP, or HTTPS when a certificate is given; none with the reason
// when that certificate and key cannot be used.
std::unique_ptr<httplib::Server> makeServer(const ListenerOptions& options, std::string& failure) {
  if (options.certPem.empty() && options.keyPem.empty()) return std::make_unique<httplib::Server>();
  auto srv = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    auto failed = configureServerTls(ctx, options.certPem, options.keyPem);
    if (failed) failure = *failed;
    return !failed;
  });
  if (!srv->is_valid()) {
    if (failure.empty()) failure = "no TLS context";
    return nullptr;
  }
  return srv;
}

}  // namespace

std::optional<std::string> Listener::start(const std::string& host, int port, ListenerOptions options) {
  if (server_) return "already serving";
  std::string tlsFailure;
  auto srv = makeServer(options, tlsFailure);
  if (!srv) return "TLS: " + tlsFailure;
  auto access = std::make_shared<Access>(options.token, !options.certPem.empty());
  if (!access->open()) {
    // Every page, /metrics included, except the form that asks for the token.
    srv->set_pre_routing_handler([access](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/login" || access->allows(req)) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_header("WWW-Authenticate", "Bearer");
      res.set_content("unauthorized: this listener asks for its token\n", "text/plain; charset=utf-8");
      // A browser asking for a page gets the form that asks for the token.
      if (req.path == "/" || req.path.starts_with("/units/")) res.set_content(kLoginPage, "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  srv->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics::get().render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  auto units = options.units;
  srv->Get("/units", [units](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> phone;
    if (req.has_param("phone")) phone = req.get_param_value("phone");
    res.set_content(units ? units(phone) : std::string("{\"units\":[]}"), "application/json");
  });
  if (options.console) {
    std::weak_ptr<ConsoleSource> weak = options.console;
    auto source = options.console;
    history_ = std::make_shared<FleetHistory>(
        [weak] {
          auto s = weak.lock();
          return sampleProcess(s ? s->publishingBacklog() : 0);
        },
        options.historyPeriod, [weak] {
          if (auto s = weak.lock()) s->housekeep();
        });
    addConsoleRoutes(*srv, source, history_, access);
  }
  // A few threads: a scrape, a look at /units and a console page or two may
  // come together, and a page streaming a unit's frames holds one while it
  // waits for them (at most kWaitingFrames do); more would only take cores
  // from the units. Each answer
  // closes its connection: a browser would otherwise keep one open, and
  // with it a thread, between its refreshes.
  srv->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  srv->set_keep_alive_max_count(1);
  srv->set_read_timeout(std::chrono::seconds(2));
  int bound = port;
  if (port == 0) {
    bound = srv->bind_to_any_port(host);
  } else if (!srv->bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const std::string reason = std::strerror(errno);
    history_.reset();
    return "listen tcp " + host + ":" + std::to_string(port) + ": " + reason;
  }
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
  history_.reset();
}

}  // namespace metrics
