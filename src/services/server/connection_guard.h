#pragma once
// What the unit port checks of a connection before it reads the login:
// its source address against the allow list, its address's login rate,
// and the number of unit connections open. A connection that fails one is
// closed at once (it never sees "OK"), counted by cause, and logged at most
// once per cause and address every 10 s.
//
// Behind a balancer (server.proxyProtocol) the accept loop sees only the
// balancer: it checks the connection bound there, and the source checks
// run once the balancer's header has named the unit's address, on the
// connection's own io thread. Neither allocates for an address it
// already knows.

#include <asio/ip/tcp.hpp>
#include <mutex>
#include <optional>
#include <string_view>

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
  // server.proxyFrom: with server.proxyProtocol, the balancers whose
  // header is believed; empty: any peer.
  common::AddressRanges balancers;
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
    if (auto refused = checkSource(from, log)) return refused;
    return checkBound(from, open, log);
  }
  // The allow list and the login rate of `from` alone.
  std::optional<metrics::Refusal> checkSource(const asio::ip::tcp::endpoint& from, const logger::Logger& log);
  // The connection bound alone.
  template <class OpenCount>
  std::optional<metrics::Refusal> checkBound(const asio::ip::tcp::endpoint& from, OpenCount open,
                                             const logger::Logger& log) {
    if (settings_.maxConnections == 0 || open() < settings_.maxConnections) return std::nullopt;
    refuse(metrics::Refusal::Limit, address16(from.address()), from, log);
    return metrics::Refusal::Limit;
  }
  // Behind a balancer: whether the peer `from` is one of server.proxyFrom.
  std::optional<metrics::Refusal> checkBalancer(const asio::ip::tcp::endpoint& from, const logger::Logger& log);
  bool balancersListed() const { return !settings_.balancers.empty(); }
  // A balancer's connection whose header was missing or malformed (`why`).
  void refuseHeader(const asio::ip::tcp::endpoint& from, std::string_view why, const logger::Logger& log);

  // Whether any check is set at all (else the accept loop skips them).
  bool active() const { return sourceChecked() || settings_.maxConnections > 0; }
  bool bounded() const { return settings_.maxConnections > 0; }
  bool sourceChecked() const { return !settings_.allow.empty() || rate_.bounded(); }

 private:
  void refuse(metrics::Refusal cause, const common::Address16& a, const asio::ip::tcp::endpoint& from,
              const logger::Logger& log, std::string_view detail = {});

  const GuardSettings settings_;
  metrics::Metrics& figures_;
  QuietLog& quiet_;
  std::mutex rateMu_;  // the handlers of several io threads check sources behind a balancer
  LoginRate rate_;
};

}  // namespace services
