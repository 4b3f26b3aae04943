/*
 * Builds a set of simulated units from one set of options and runs them together on a shared
 * io_context. Every unit gets its own strand, so its work never overlaps itself even with several
 * threads. start() queues the units' work before it launches the threads, and stop() ends the loop
 * and joins them. The counters are sums taken over the units at the moment of the call.
 */
#include "fleet.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace unitsim {

// A pattern without "{" gives every index the same number. "1380000{:04}" with index 7 gives
// "13800000007". fmt throws on a bad pattern, and this is turned into a failed result.
common::Result<std::string> phoneFor(const std::string& pattern, unsigned index) {
  if (pattern.find('{') == std::string::npos) return pattern;
  try {
    return fmt::format(fmt::runtime(pattern), index);
  } catch (const std::exception& e) {
    return common::fail(fmt::format("phone pattern '{}': {}", pattern, e.what()));
  }
}

Fleet::Fleet(FleetOptions opts) : opts_(std::move(opts)) {}

// Threads must be joined before threads_ is destroyed, or std::thread ends the process.
Fleet::~Fleet() { stop(); }

common::Status Fleet::start() {
  for (unsigned i = 0; i < opts_.units; ++i) {
    auto phone = phoneFor(opts_.phonePattern, opts_.first + i);
    if (!phone) return common::fail(phone.error());
    UnitOptions u;
    u.host = opts_.host;
    u.source = opts_.source;
    u.port = opts_.port;
    u.phone = *phone;
    u.registers = opts_.registers;
    u.fault = opts_.fault;
    u.faultEvery = opts_.faultEvery;
    u.reconnect = opts_.reconnect;
    u.log = opts_.log;
    units_.push_back(std::make_shared<Unit>(asio::make_strand(io_), std::move(u)));
  }
  if (opts_.rate > 0) {
    // Start i at begin + i / rate: a steady pace whatever each start costs.
    auto pace = [](std::vector<std::shared_ptr<Unit>> units, double rate) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto begin = std::chrono::steady_clock::now();
      for (size_t i = 0; i < units.size(); ++i) {
        // Each deadline counts from begin, so delays do not add up: at rate 50, unit 100 starts at
        // 2 s.
        timer.expires_at(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / rate)));
        co_await timer.async_wait(asio::use_awaitable);
        units[i]->start();
      }
    };
    asio::co_spawn(io_, pace(units_, opts_.rate), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "unit-sim: paced start ended early: %s\n", ex.what());
      }
    });
  } else {
    for (auto& u : units_) u->start();
  }
  // run() returns when it has no work, so the threads come after the units are queued.
  const unsigned n = opts_.threads == 0 ? 1 : opts_.threads;
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  return {};
}

void Fleet::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& u : units_) u->stop();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

size_t Fleet::loggedIn() const {
  size_t n = 0;
  for (auto& u : units_) n += u->loggedIn() ? 1 : 0;
  return n;
}

uint64_t Fleet::requests() const {
  uint64_t n = 0;
  for (auto& u : units_) n += u->requests();
  return n;
}

uint64_t Fleet::logins() const {
  uint64_t n = 0;
  for (auto& u : units_) n += u->logins();
  return n;
}

uint64_t Fleet::failedAttempts() const {
  uint64_t n = 0;
  for (auto& u : units_) n += u->failedAttempts();
  return n;
}

}  // namespace unitsim
