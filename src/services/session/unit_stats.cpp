/*
 * Turns finished Modbus exchanges and poll runs into the figures kept for a unit. countExchange
 * classifies a reply, counts it for the process and, when given a unit, passes it on to exchanged
 * and, on failure, to setLastError. Counters, times and round trips are relaxed atomics, each read
 * on its own, while the error text, points and log lines share errorMu_. Points and log lines are
 * taken only while a process-wide switch is on.
 */
#include "services/session/unit_stats.h"

#include <algorithm>
#include <string_view>

namespace services {

// A failure makes the run Partial if at least one exchange went through, else Failed: 3 ok and 1
// failed give Partial, 0 and 0 with deviceFailed give Failed. A run with no exchanges and no
// failed device is Ok.
PollOutcome pollOutcomeOf(uint64_t ok, uint64_t failed, bool deviceFailed) {
  if (failed == 0 && !deviceFailed) return PollOutcome::Ok;
  return ok == 0 ? PollOutcome::Failed : PollOutcome::Partial;
}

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
  // The clock's own tick may be coarser than a nanosecond, so the conversion back has to be an
  // explicit cast.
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

void UnitStats::exchanged(bool ok, std::chrono::nanoseconds took) {
  (ok ? ok_ : failed_).fetch_add(1, std::memory_order_relaxed);
  lastFailed_.store(!ok, std::memory_order_relaxed);
  // Only a successful exchange moves the last answer's time and adds a round trip.
  if (!ok) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lastAnswerNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_relaxed);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // The counter only grows, so concurrent callers draw different numbers; the remainder makes it a
  // ring, and the 65th answer overwrites slot 0.
  const size_t slot = nextAnswer_.fetch_add(1, std::memory_order_relaxed) % kAnswerTimes;
  // Clamped to at least 1 because 0 marks an unused slot: a 300 ns round trip is stored as 1 µs.
  // The upper bound keeps the cast to 32 bits from wrapping.
  answerUs_[slot].store(static_cast<uint32_t>(std::clamp<int64_t>(us, 1, UINT32_MAX)), std::memory_order_relaxed);
}

std::optional<std::chrono::system_clock::time_point> UnitStats::lastAnswer() const {
  const int64_t ns = lastAnswerNs_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

std::vector<uint32_t> UnitStats::answerTimesUs() const {
  std::vector<uint32_t> out;
  for (const auto& a : answerUs_)
    if (uint32_t v = a.load(std::memory_order_relaxed)) out.push_back(v);
  return out;
}

namespace {
std::atomic<bool> consoleDetail{false};
}  // namespace

void UnitStats::keepConsoleDetail(bool on) { consoleDetail.store(on, std::memory_order_relaxed); }
bool UnitStats::keepsConsoleDetail() { return consoleDetail.load(std::memory_order_relaxed); }

void UnitStats::setLastPoint(const std::string& deviceId, std::string json) {
  // Tested before the lock, so with the switch off this costs no locking. Points kept earlier stay
  // in the map.
  if (!keepsConsoleDetail()) return;
  std::lock_guard lock(errorMu_);
  lastPoints_[deviceId] = std::move(json);
}

std::map<std::string, std::string> UnitStats::lastPoints() const {
  std::lock_guard lock(errorMu_);
  return lastPoints_;
}

void UnitStats::logLine(LogLine line) {
  if (!keepsConsoleDetail()) return;
  std::lock_guard lock(errorMu_);
  if (logLines_.size() < kLogLines)
    logLines_.push_back(std::move(line));
  else
    logLines_[nextLogLine_] = std::move(line);
  // Advances while the ring fills too: after 20 lines it is back at 0, the oldest, which the 21st
  // line replaces.
  nextLogLine_ = (nextLogLine_ + 1) % kLogLines;
}

std::vector<UnitStats::LogLine> UnitStats::logLines() const {
  std::lock_guard lock(errorMu_);
  // Oldest first: once full, the oldest is the one to be replaced next.
  std::vector<LogLine> out;
  out.reserve(logLines_.size());
  // With 20 lines kept and nextLogLine_ at 3, reading goes from 3 to 19 and then 0 to 2.
  const size_t first = logLines_.size() < kLogLines ? 0 : nextLogLine_;
  for (size_t i = 0; i < logLines_.size(); ++i) out.push_back(logLines_[(first + i) % logLines_.size()]);
  return out;
}

metrics::Outcome classifyExchange(const modbus::Reply& reply) {
  if (reply.ok()) return metrics::Outcome::Ok;
  if (reply.exception) return metrics::Outcome::Exception;
  switch (modbus::linkFault(*reply.error)) {
    case modbus::LinkFault::Timeout:
      return metrics::Outcome::Timeout;
    case modbus::LinkFault::Closed:
    case modbus::LinkFault::Stopped:
      return metrics::Outcome::ConnectionError;
    default:
      return metrics::Outcome::CheckFailure;
  }
}

void countExchange(metrics::Metrics& figures, uint8_t function, const modbus::Reply& reply,
                   std::chrono::nanoseconds took, UnitStats* unit) {
  const metrics::Outcome outcome = classifyExchange(reply);
  figures.exchange(function, outcome, took);
  if (!unit) return;
  unit->exchanged(outcome == metrics::Outcome::Ok, took);
  // An exception answer comes through here as well, so its reply must carry an error besides the
  // exception.
  if (outcome != metrics::Outcome::Ok) unit->setLastError(reply.error->text());
}

}  // namespace services
