#include "services/server/unit_server.h"

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fstream>

#include "common/ascii.h"
#include "common/exception.h"
#include "metrics/metrics.h"
#include "services/server/login.h"

namespace services {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

using common::lowerFirst;

// The largest listen backlog the system allows: after a network outage a
// whole fleet logs in at once, and a short queue refuses most of it.
int listenBacklog() {
  int n = 0;
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (in >> n && n > 0) return n;
  // Used when the file cannot be read or holds no positive number.
  return SOMAXCONN;
}

// Every unit holds a descriptor: lift the soft limit to the hard one.
void raiseOpenFileLimit(const logger::Logger& log) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t before = lim.rlim_cur;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    // If the raise fails, the old value is put back so that the log line shows the limit really in
    // force, the same number on both sides.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
  }
  log.Infof("打开文件数上限: {} -> {}", before, lim.rlim_cur);
}

// Binds ":port" on every local address: IPv6 with IPv4 mapped in, or IPv4
// alone where the system has no IPv6.
common::Status openListener(asio::ip::tcp::acceptor& acceptor, uint16_t port, int backlog) {
  asio::error_code ec;
  for (auto protocol : {asio::ip::tcp::v6(), asio::ip::tcp::v4()}) {
    // The second pass may find the acceptor still open from a failed IPv6 bind, and open() fails
    // on an open one.
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(protocol, ec);
    if (ec) continue;
    // This has to come before bind: the system does not let a bound socket change it.
    if (protocol == asio::ip::tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(asio::ip::tcp::endpoint(protocol, port), ec);
    // Only a missing address family or address moves on to IPv4. Other bind errors, such as a port
    // in use, are reported at once.
    if (ec == asio::error::address_family_not_supported || ec == std::errc::address_not_available) continue;
    if (ec) return common::fail(fmt::format("listen tcp :{}: bind: {}", port, lowerFirst(ec.message())));
    acceptor.listen(backlog, ec);
    if (ec) return common::fail(fmt::format("listen tcp :{}: listen: {}", port, lowerFirst(ec.message())));
    return {};
  }
  // Reached only when both protocols were passed over; ec is then the IPv4 attempt's error.
  return common::fail(fmt::format("listen tcp :{}: {}", port, lowerFirst(ec.message())));
}

// The unit's address as the balancer's header names it.
asio::ip::tcp::endpoint unitEndpoint(const common::ProxySource& s) {
  if (s.v4) return {asio::ip::address_v4({s.address[12], s.address[13], s.address[14], s.address[15]}), s.port};
  return {asio::ip::address_v6(s.address), s.port};
}

// What is left of a login time-out begun at `since` (0 or less: none).
std::chrono::nanoseconds timeLeft(std::chrono::nanoseconds limit, std::chrono::steady_clock::time_point since) {
  if (limit <= std::chrono::nanoseconds::zero()) return limit;
  // Spent already: the least limit there is, not none.
  return std::max(limit - (std::chrono::steady_clock::now() - since), std::chrono::nanoseconds(1));
}

void logFailure(const char* what, std::exception_ptr e) {
  if (e) logger::Errorf("{}: {}", what, common::exceptionText(e));
}

}  // namespace

// Counts a connection as logging in until its handler ends or hands it to
// the registry (which counts it from then on).
class LoggingIn {
 public:
  explicit LoggingIn(std::atomic<size_t>& n) : n_(&n) {}
  ~LoggingIn() { release(); }
  LoggingIn(const LoggingIn&) = delete;
  LoggingIn& operator=(const LoggingIn&) = delete;
  void release() {
    if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
    n_ = nullptr;
  }

 private:
  std::atomic<size_t>* n_;
};

UnitServer::UnitServer(IoThreads& io, UnitRegistry& registry, UnitServerSettings settings, UnitPortGuards guards)
    : io_(io),
      registry_(registry),
      settings_(settings),
      keepLive_(guards.keepLive),
      guard_(std::move(guards.connections), registry.shared().figures, quiet_),
      holdOff_(settings.holdOff) {
  registry_.setCloseUnknownPhones(guards.closeUnknownPhones);
}

size_t UnitServer::openConnections() const {
  return loggingIn_.load(std::memory_order_relaxed) + registry_.connectionCount();
}

logger::Logger UnitServer::log() const {
  return logger::WithContext(logger::NewGroupContext(common::Context::background(), registry_.shared().serviceId));
}

common::Status UnitServer::ReadRun() {
  const int port = settings_.port;
  const logger::Logger log = this->log();
  raiseOpenFileLimit(log);
  const int backlog = listenBacklog();
  // Cut to 16 bits, a port out of range would open another one.
  if (port < 0 || port > 65535)
    return common::fail(fmt::format("net.Listen err:listen tcp: address {}: invalid port", port));
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io_.first());
  if (auto opened = openListener(*acceptor, static_cast<uint16_t>(port), backlog); !opened)
    return common::fail("net.Listen err:" + opened.error().text());
  asio::error_code ec;
  // Read back from the socket, because with port 0 the system picks the number.
  port_ = acceptor->local_endpoint(ec).port();
  log.Infof("设备连接服务监听: 端口={}, 连接队列={}", port_.load(), backlog);
  asio::co_spawn(io_.first(), acceptLoop(acceptor), [](std::exception_ptr e) { logFailure("listener", e); });
  return {};
}

asio::awaitable<void> UnitServer::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  const logger::Logger log = this->log();
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(io_.next(), asTuple);
    if (ec) {
      log.Errorf("listener.Accept err:{}", lowerFirst(ec.message()));
      // Out of descriptors, say: wait a little rather than spin.
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      asio::steady_timer wait(io_.first(), pause);
      co_await wait.async_wait(asTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    if (checksAtAccept()) {
      asio::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      // A peer gone already: its handler finds out and says so.
      if (!pec && refusedAtAccept(peer, log)) {
        socket.close(pec);
        continue;
      }
    }
    loggingIn_.fetch_add(1, std::memory_order_relaxed);
    auto where = socket.get_executor();
    asio::co_spawn(where, handlerConn(std::move(socket)),
                   [](std::exception_ptr e) { logFailure("unit connection", e); });
  }
}

// Behind a balancer the peer at the accept is the balancer: it is checked
// against the balancers and the bound there, the unit once the header
// names it.
bool UnitServer::checksAtAccept() const {
  return settings_.proxyProtocol ? guard_.balancersListed() || guard_.bounded() : guard_.active();
}

bool UnitServer::refusedAtAccept(const asio::ip::tcp::endpoint& peer, const logger::Logger& log) {
  const auto open = [this] { return openConnections(); };
  if (!settings_.proxyProtocol) return guard_.check(peer, open, log).has_value();
  return guard_.checkBalancer(peer, log) || guard_.checkBound(peer, open, log);
}

asio::awaitable<void> UnitServer::handlerConn(asio::ip::tcp::socket conn) {
  LoggingIn counted(loggingIn_);
  const logger::Logger log = this->log();
  asio::error_code ec;
  auto peer = conn.remote_endpoint(ec);
  metrics::Metrics& figures = registry_.shared().figures;
  const auto accepted = std::chrono::steady_clock::now();
  std::string early;  // the login packet, when it came with the balancer's header
  if (settings_.proxyProtocol) {
    auto rest = co_await readBalancerHeader(conn, peer, log);
    if (!rest) {
      conn.close(ec);
      co_return;
    }
    early = std::move(*rest);
  }
  const std::string remote = modbus::endpointText(peer);
  log.Debugf("客户端：{}成功建立连接！", remote);

  // (No co_await inside a conditional expression: g++ 12 destroys its
  // temporaries twice.)
  common::Result<std::string> login = std::move(early);
  if (login->empty()) login = co_await readLogin(conn, timeLeft(settings_.loginTimeout, accepted));
  if (!login) {
    figures.loginFailed(modbus::linkFault(login.error()) == modbus::LinkFault::Timeout
                            ? metrics::LoginFailure::Timeout
                            : metrics::LoginFailure::ReadError);
    log.Errorf("客户端：{}读取登录指令失败:{}", remote, login.error().text());
    conn.close(ec);
    co_return;
  }
  const std::string phone = std::move(*login);
  // Before "OK": a refused login must never look accepted to the peer.
  if (keepLive_ && refusedAsTakeover(phone, remote, peer.address(), log)) {
    conn.close(ec);
    co_return;
  }
  log.Debugf("设备{}登录成功！", phone);

  auto [wec, written] =
      co_await asio::async_write(conn, asio::buffer(kLoginAnswer.data(), kLoginAnswer.size()), asTuple);
  (void)written;
  if (wec) {
    figures.loginFailed(metrics::LoginFailure::AnswerError);
    log.Errorf("客户端：{}回写登录成功数据失败！", remote);
    conn.close(ec);
    if (ec) log.Errorf("客户端：{}关闭连接失败！", remote);
    co_return;
  }

  figures.loginsAccepted.Increment();
  auto stats = std::make_shared<UnitStats>(remote, std::chrono::system_clock::now());

  asio::steady_timer holdOff(conn.get_executor(), holdOff_.load());
  co_await holdOff.async_wait(asTuple);
  counted.release();
  registry_.registerUnit(phone, std::move(conn), std::move(stats));
}

asio::awaitable<std::optional<std::string>> UnitServer::readBalancerHeader(asio::ip::tcp::socket& conn,
                                                                           asio::ip::tcp::endpoint& peer,
                                                                           const logger::Logger& log) {
  auto preamble = co_await readProxyHeader(conn, settings_.loginTimeout);
  if (!preamble) {
    if (preamble.error().malformed) {
      guard_.refuseHeader(peer, preamble.error().error.text(), log);
    } else {
      registry_.shared().figures.loginFailed(modbus::linkFault(preamble.error().error) == modbus::LinkFault::Timeout
                                                 ? metrics::LoginFailure::Timeout
                                                 : metrics::LoginFailure::ReadError);
      log.Errorf("客户端：{}读取登录指令失败:{}", modbus::endpointText(peer), preamble.error().error.text());
    }
    co_return std::nullopt;
  }
  if (preamble->source) {
    const asio::ip::tcp::endpoint balancer = peer;
    peer = unitEndpoint(*preamble->source);
    if (log.enabled(logger::RecordLevel::Debug))
      log.Debugf("客户端：{}经由{}连接", modbus::endpointText(peer), modbus::endpointText(balancer));
  }
  if (guard_.sourceChecked() && guard_.checkSource(peer, log)) co_return std::nullopt;
  co_return std::move(preamble->rest);
}

bool UnitServer::refusedAsTakeover(const std::string& phone, const std::string& remote,
                                   const asio::ip::address& from, const logger::Logger& log) {
  const auto live = registry_.liveConnection(phone, std::chrono::system_clock::now());
  if (!live) return false;
  registry_.shared().figures.takeoversRefused.Increment();
  // The cause past the three of the accept loop: a key of its own.
  constexpr uint8_t kLiveCause = 0x80;
  const auto verdict = quiet_.admit(kLiveCause, address16(from), std::chrono::steady_clock::now());
  if (verdict.write)
    log.Warnf("手机号[{}]已有正常通信的连接({})，拒绝来自{}的登录{}", phone, *live, remote,
              verdict.heldBack ? fmt::format("(此前10秒内同一地址另有{}次)", verdict.heldBack) : std::string());
  return true;
}

}  // namespace services
