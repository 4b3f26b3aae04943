#pragma once
// What the unit port checks of a connection before it reads the login:
// its source address against the allow list, its address's login rate,
// and the number of unit connections open. A connection that fails one is
// closed at once (it never sees "OK"), counted by cause, and logged at most
// once per cause and address every 10 s.
//
// check() runs on the accept loop (one thread) and allocates nothing for
// an address it already knows.

#include <asio/ip/tcp.hpp>
#include <optional>

#include "common/address_ranges.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "services/server/login_rate.h"
#include "services/server/quiet_log.h"

namespace services {

struct GuardSettings {
  common::AddressRanges allow;  // server.allow; empty: every address
  double loginRate = 0;         // server.loginRate; 0: no bound
  double loginBurst = 0;        // server.loginBurst; 0: the rate, at least 1
  size_t maxConnections = 0;    // server.maxConnections; 0: no bound
};

// The address as the ranges hold it (IPv4 mapped into IPv6).
common::Address16 address16(const asio::ip::address& a);

class ConnectionGuard {
 public:
  ConnectionGuard(GuardSettings settings, metrics::Metrics& figures, QuietLog& quiet);

  // Whether a connection from `from` may go on to its login, with `open()`
  // unit connections held already (asked only when there is a bound).
  // Refused: counted and (quietly) logged.
  template <class OpenCount>
  std::optional<metrics::Refusal> check(const asio::ip::tcp::endpoint& from, OpenCount open,
                                        const logger::Logger& log) {
    const common::Address16 a = address16(from.address());
    const auto refused = verdict(a, open);
    if (refused) refuse(*refused, a, from, log);
    return refused;
  }

  // Whether any check is set at all (else the accept loop skips them).
  bool active() const {
    return !settings_.allow.empty() || rate_.bounded() || settings_.maxConnections > 0;
  }

 private:
  template <class OpenCount>
  std::optional<metrics::Refusal> verdict(const common::Address16& a, OpenCount open) {
    if (!settings_.allow.empty() && !settings_.allow.contains(a)) return metrics::Refusal::Allow;
    if (!rate_.admit(a, std::chrono::steady_clock::now())) return metrics::Refusal::Rate;
    if (settings_.maxConnections > 0 && open() >= settings_.maxConnections) return metrics::Refusal::Limit;
    return std::nullopt;
  }
  void refuse(metrics::Refusal cause, const common::Address16& a, const asio::ip::tcp::endpoint& from,
              const logger::Logger& log);

  const GuardSettings settings_;
  metrics::Metrics& figures_;
  QuietLog& quiet_;
  LoginRate rate_;
};

}  // namespace services
