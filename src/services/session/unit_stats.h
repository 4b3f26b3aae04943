#pragma once
// What operations see of one registered unit (/units): where it dialled in
// from, when it logged in, and how its polls went. Poll runs update it on
// io threads with atomic stores; only the last error text takes a lock, a
// short one that no I/O ever runs under.

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "host/entity/point.h"
#include "metrics/metrics.h"
#include "modbus/client.h"
#include "services/publish/unit_figures.h"

namespace services {

enum class PollOutcome : int { None = 0, Ok = 1, Partial = 2, Failed = 3 };
const char* pollOutcomeName(PollOutcome o);
// A run's outcome from its exchanges that went through and failed, and
// whether a device could not be read at all (no plan, say).
PollOutcome pollOutcomeOf(uint64_t ok, uint64_t failed, bool deviceFailed);

class UnitStats final : public UnitFigures {
 public:
  UnitStats(std::string remote, std::chrono::system_clock::time_point loginTime)
      : remote_(std::move(remote)), loginTime_(loginTime) {}

  const std::string& remote() const { return remote_; }
  std::chrono::system_clock::time_point loginTime() const { return loginTime_; }

  // One finished exchange; an answered one's round trip is kept among the
  // last kAnswerTimes.
  void exchanged(bool ok, std::chrono::nanoseconds took = {});
  // When the unit last answered; none: never since its login.
  std::optional<std::chrono::system_clock::time_point> lastAnswer() const;
  bool lastExchangeFailed() const { return lastFailed_.load(std::memory_order_relaxed); }
  // The round trips of the last answered exchanges, in microseconds, unordered.
  std::vector<uint32_t> answerTimesUs() const;
  static constexpr size_t kAnswerTimes = 64;
  uint64_t exchangesOk() const { return ok_.load(std::memory_order_relaxed); }
  uint64_t exchangesFailed() const { return failed_.load(std::memory_order_relaxed); }

  void polled(std::chrono::system_clock::time_point at, PollOutcome outcome);
  std::optional<std::chrono::system_clock::time_point> lastPoll() const;
  PollOutcome lastPollOutcome() const { return static_cast<PollOutcome>(outcome_.load(std::memory_order_relaxed)); }

  void setLastError(std::string text);
  std::string lastError() const;

  // Whether the last points and device-log lines are kept at all: only the
  // operations console shows them, and keeping them costs every unit a copy
  // of its lines (a success line is several KB) and every device its point.
  static void keepConsoleDetail(bool on);
  static bool keepsConsoleDetail();

  // The last point written, per device id: the message as handed to the
  // queue (or, for a point the general writer took, its record as JSON).
  void setLastPoint(const std::string& deviceId, std::string json);
  std::map<std::string, std::string> lastPoints() const;

  // The last device-log lines written for the unit's devices.
  struct LogLine {
    std::chrono::system_clock::time_point at;
    std::string level, table, device, text;
  };
  void logLine(LogLine line);
  std::vector<LogLine> logLines() const;
  static constexpr size_t kLogLines = 20;

  // What publishing reports back (UnitFigures).
  bool keepsDetail() const override { return keepsConsoleDetail(); }
  void lineWritten(const char* level, const std::string& table, const std::string& device,
                   std::string text) override {
    logLine({std::chrono::system_clock::now(), level, table, device, std::move(text)});
  }
  void pointWritten(const std::string& device, std::string json) override { setLastPoint(device, std::move(json)); }

 private:
  const std::string remote_;
  const std::chrono::system_clock::time_point loginTime_;
  std::atomic<uint64_t> ok_{0}, failed_{0};
  std::atomic<int64_t> lastPollNs_{0};  // since the epoch; 0: never polled
  std::atomic<int> outcome_{0};
  std::atomic<int64_t> lastAnswerNs_{0};  // since the epoch; 0: never answered
  std::atomic<bool> lastFailed_{false};
  std::array<std::atomic<uint32_t>, kAnswerTimes> answerUs_{};  // 0: no entry
  std::atomic<size_t> nextAnswer_{0};
  mutable std::mutex errorMu_;  // also guards the points and the log lines
  std::string lastError_;
  std::map<std::string, std::string> lastPoints_;
  // A ring of at most kLogLines; empty (no allocation) until the first.
  std::vector<LogLine> logLines_;
  size_t nextLogLine_ = 0;
};

// The outcome of one exchange as the figures count it, from the kind its
// error carries: a time-out, a broken link, an exception answer (with its
// code); the rest are checks of the request or the answer.
metrics::Outcome classifyExchange(const modbus::Reply& reply);

// Counts one finished exchange in the process figures and, when given, in
// the unit's own.
void countExchange(metrics::Metrics& figures, uint8_t function, const modbus::Reply& reply,
                   std::chrono::nanoseconds took, UnitStats* unit = nullptr);

}  // namespace services
