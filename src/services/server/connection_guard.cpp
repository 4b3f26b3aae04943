/*
 * Turns a peer's address into a verdict: a check returns the cause of refusal, or nullopt to let
 * the connection go on, and leaves closing the socket to its caller. Refusals all end in refuse(),
 * which counts first and only then asks the quiet log whether a line may be written, so the
 * figures stay complete while the log is held back. Addresses are compared as 16 bytes, so an IPv4
 * peer and its IPv6-mapped form share one list entry, one rate bucket and one log key.
 */
#include "services/server/connection_guard.h"

#include <fmt/format.h>

#include "modbus/connection.h"

namespace services {

common::Address16 address16(const asio::ip::address& a) {
  if (a.is_v4()) return common::mappedV4(a.to_v4().to_bytes());
  return a.to_v6().to_bytes();
}

// rate_ reads settings_, not the moved-from parameter; this relies on settings_ being declared
// before rate_ in the class.
ConnectionGuard::ConnectionGuard(GuardSettings settings, metrics::Metrics& figures, QuietLog& quiet)
    : settings_(std::move(settings)),
      figures_(figures),
      quiet_(quiet),
      rate_(settings_.loginRate, settings_.loginBurst) {}

std::optional<metrics::Refusal> ConnectionGuard::checkSource(const asio::ip::tcp::endpoint& from,
                                                            const logger::Logger& log) {
  const common::Address16 a = address16(from.address());
  std::optional<metrics::Refusal> refused;
  if (!settings_.allow.empty() && !settings_.allow.contains(a)) {
    // Decided before the rate, so an address outside the list takes no token and no place in the
    // bucket table.
    refused = metrics::Refusal::Allow;
  } else if (rate_.bounded()) {
    // Held for the bucket alone: the refusal is counted and logged after the lock is gone.
    std::lock_guard lock(rateMu_);
    if (!rate_.admit(a, std::chrono::steady_clock::now())) refused = metrics::Refusal::Rate;
  }
  if (refused) refuse(*refused, a, from, log);
  return refused;
}

std::optional<metrics::Refusal> ConnectionGuard::checkBalancer(const asio::ip::tcp::endpoint& from,
                                                              const logger::Logger& log) {
  const common::Address16 a = address16(from.address());
  if (settings_.balancers.empty() || settings_.balancers.contains(a)) return std::nullopt;
  refuse(metrics::Refusal::Allow, a, from, log, "server.proxyFrom");
  return metrics::Refusal::Allow;
}

void ConnectionGuard::refuseHeader(const asio::ip::tcp::endpoint& from, std::string_view why,
                                   const logger::Logger& log) {
  refuse(metrics::Refusal::ProxyHeader, address16(from.address()), from, log, why);
}

void ConnectionGuard::refuse(metrics::Refusal cause, const common::Address16& a,
                             const asio::ip::tcp::endpoint& from, const logger::Logger& log,
                             std::string_view detail) {
  figures_.connectionRefused(cause);
  // The port is no part of the key, so a peer redialling from new ports is still one source.
  const auto verdict = quiet_.admit(static_cast<uint8_t>(cause), a, std::chrono::steady_clock::now());
  if (!verdict.write) return;
  const std::string remote = modbus::endpointText(from);
  const std::string heldBack =
      verdict.heldBack ? fmt::format("(此前10秒内同一地址另有{}次)", verdict.heldBack) : std::string();
  switch (cause) {
    case metrics::Refusal::Allow:
      // Not a listed balancer, or (the usual) a unit outside the list.
      log.Warnf("客户端：{}不在{}允许的地址内，已关闭连接{}", remote, detail.empty() ? "server.allow" : detail, heldBack);
      break;
    case metrics::Refusal::Rate:
      log.Warnf("客户端：{}登录过于频繁，超过server.loginRate，已关闭连接{}", remote, heldBack);
      break;
    case metrics::Refusal::Limit:
      log.Warnf("客户端：{}超出server.maxConnections连接数上限{}，已关闭连接{}", remote, settings_.maxConnections,
                heldBack);
      break;
    case metrics::Refusal::ProxyHeader:
      log.Warnf("客户端：{}的PROXY协议头无效({})，已关闭连接{}", remote, detail, heldBack);
      break;
  }
}

}  // namespace services
