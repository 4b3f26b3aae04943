#include "services/server/connection_guard.h"

#include <fmt/format.h>

#include "modbus/connection.h"

namespace services {

common::Address16 address16(const asio::ip::address& a) {
  if (a.is_v4()) return common::mappedV4(a.to_v4().to_bytes());
  return a.to_v6().to_bytes();
}

ConnectionGuard::ConnectionGuard(GuardSettings settings, metrics::Metrics& figures, QuietLog& quiet)
    : settings_(std::move(settings)),
      figures_(figures),
      quiet_(quiet),
      rate_(settings_.loginRate, settings_.loginBurst) {}

void ConnectionGuard::refuse(metrics::Refusal cause, const common::Address16& a,
                             const asio::ip::tcp::endpoint& from, const logger::Logger& log) {
  figures_.connectionRefused(cause);
  const auto verdict = quiet_.admit(static_cast<uint8_t>(cause), a, std::chrono::steady_clock::now());
  if (!verdict.write) return;
  const std::string remote = modbus::endpointText(from);
  const std::string heldBack =
      verdict.heldBack ? fmt::format("(此前10秒内同一地址另有{}次)", verdict.heldBack) : std::string();
  switch (cause) {
    case metrics::Refusal::Allow:
      log.Warnf("客户端：{}不在server.allow允许的地址内，已关闭连接{}", remote, heldBack);
      break;
    case metrics::Refusal::Rate:
      log.Warnf("客户端：{}登录过于频繁，超过server.loginRate，已关闭连接{}", remote, heldBack);
      break;
    case metrics::Refusal::Limit:
      log.Warnf("客户端：{}超出server.maxConnections连接数上限{}，已关闭连接{}", remote, settings_.maxConnections,
                heldBack);
      break;
  }
}

}  // namespace services
