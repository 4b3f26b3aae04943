/*
 * Keeps a unit's poll and error state and sorts finished Modbus exchanges into outcomes by the
 * text of their error. counted times a call and hands its reply to countExchange, which updates
 * the process figures and, if given, the unit. Poll state is atomic; the last error text is
 * guarded by errorMu_.
 */
#include "services/unit_stats.h"

#include <string_view>

namespace services {

const char* pollOutcomeName(PollOutcome o) {
  switch (o) {
    case PollOutcome::Ok:
      return "ok";
    case PollOutcome::Partial:
      return "partial";
    case PollOutcome::Failed:
      return "failed";
    default:
      return "none";
  }
}

void UnitStats::polled(std::chrono::system_clock::time_point at, PollOutcome outcome) {
  outcome_.store(static_cast<int>(outcome), std::memory_order_relaxed);
  lastPollNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                    std::memory_order_relaxed);
}

std::optional<std::chrono::system_clock::time_point> UnitStats::lastPoll() const {
  const int64_t ns = lastPollNs_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

void UnitStats::setLastError(std::string text) {
  std::lock_guard lock(errorMu_);
  lastError_ = std::move(text);
}

std::string UnitStats::lastError() const {
  std::lock_guard lock(errorMu_);
  return lastError_;
}

metrics::Outcome classifyExchange(const modbus::Reply& reply) {
  if (reply.ok()) return metrics::Outcome::Ok;
  if (reply.exception) return metrics::Outcome::Exception;
  const std::string_view text = reply.error->text();
  // Has to come before the prefix tests: a text such as "read tcp ...: i/o timeout" also starts
  // with "read tcp " and would otherwise count as a connection error.
  if (text.ends_with("i/o timeout") || text == modbus::kDeadlineExceeded) return metrics::Outcome::Timeout;
  if (text.starts_with("read tcp ") || text.starts_with("write tcp ") || text == "EOF" || text == "unexpected EOF" ||
      text == "modbus: connection is closed" || text == modbus::kIoStopped)
    return metrics::Outcome::ConnectionError;
  // Whatever error text matched nothing above ends up here, so rewording an error elsewhere can
  // move it into this class.
  return metrics::Outcome::CheckFailure;
}

void countExchange(uint8_t function, const modbus::Reply& reply, std::chrono::nanoseconds took, UnitStats* unit) {
  const metrics::Outcome outcome = classifyExchange(reply);
  metrics::Metrics::get().exchange(function, outcome, took);
  if (!unit) return;
  unit->exchanged(outcome == metrics::Outcome::Ok);
  if (outcome != metrics::Outcome::Ok) unit->setLastError(reply.error->text());
}

// An asio awaitable starts running only when awaited, so the time taken covers the whole call. If
// the call throws, nothing is counted. unit may be null, but otherwise has to outlive the call.
asio::awaitable<modbus::Reply> counted(uint8_t function, asio::awaitable<modbus::Reply> call, UnitStats* unit) {
  const auto start = std::chrono::steady_clock::now();
  modbus::Reply reply = co_await std::move(call);
  countExchange(function, reply, std::chrono::steady_clock::now() - start, unit);
  co_return reply;
}

}  // namespace services
