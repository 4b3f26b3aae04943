#pragma once
// The process's figures: one registry, the families the driver fills, and
// the text form a Prometheus server scrapes. Every update on the poll and
// command paths is an atomic operation (prometheus-cpp counters and gauges,
// and the lock-free histogram below), so counting never waits and never
// holds a lock across I/O. Labels are kept few: no per-unit label, since a
// fleet has thousands of units; per-unit state is served by /units instead.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/cluster_figures.h"

namespace metrics {

// How one Modbus exchange ended.
enum class Outcome : uint8_t { Ok, Timeout, Exception, CheckFailure, ConnectionError };
inline constexpr size_t kOutcomes = 5;

// Why a unit's login did not complete.
enum class LoginFailure : uint8_t { ReadError, Timeout, AnswerError };
inline constexpr size_t kLoginFailures = 3;

// Why the unit port closed a connection before reading its login.
// ProxyHeader: with server.proxyProtocol, the balancer's header was
// missing or malformed.
enum class Refusal : uint8_t { Allow, Rate, Limit, ProxyHeader };
inline constexpr size_t kRefusals = 4;
// The cause label of a refusal: "allow", "rate", "limit", "proxy_header".
const char* refusalName(Refusal r);

// A histogram whose observations are atomic increments: a bucket count,
// the sample count and the sum in nanoseconds. prometheus-cpp's own
// histogram takes a mutex per observation; this one is read at scrape time
// into the same family form, and prometheus-cpp writes the text.
class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<double> boundsSeconds);
  void Observe(std::chrono::nanoseconds d);
  prometheus::MetricFamily collect() const;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kMaxBuckets = 24;
  std::string name_, help_;
  std::vector<int64_t> boundsNs_;
  std::vector<double> boundsSeconds_;
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> buckets_{};  // the last: above every bound
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNs_{0};
};

// What the queue's store-and-forward buffer reports, read at scrape time.
struct QueueBufferFigures {
  uint64_t kept = 0;
  uint64_t replayed = 0;
  uint64_t dropped = 0;
  uint64_t refused = 0;
  uint64_t backlogMessages = 0;
  uint64_t backlogBytes = 0;
  double backlogAgeSeconds = 0;
};

class Metrics {
  // First: every family below is built in it.
  std::shared_ptr<prometheus::Registry> registry_;

 public:
  // The process-wide figures.
  static Metrics& get();

  // ---- units
  prometheus::Gauge& unitsConnected;
  prometheus::Counter& loginsAccepted;
  prometheus::Counter& registrationsReplaced;
  void loginFailed(LoginFailure cause) { loginFailures_[static_cast<size_t>(cause)]->Increment(); }
  void connectionRefused(Refusal cause) { refusals_[static_cast<size_t>(cause)]->Increment(); }
  prometheus::Counter& takeovers;         // a login from another address replaced the registered connection
  prometheus::Counter& takeoversRefused;  // server.takeover keepLive: the registered connection was live
  prometheus::Counter& unknownPhones;     // a login whose phone has no device in the configuration

  // ---- polling
  prometheus::Counter& pollRuns;
  prometheus::Counter& ticksSkipped;
  Histogram pollRunDuration;

  // ---- exchanges
  // One exchange of the given function code and its outcome.
  void exchange(uint8_t function, Outcome outcome, std::chrono::nanoseconds took);
  Histogram exchangeDuration;
  // Every exchange counted so far, and those of them that failed.
  std::pair<uint64_t, uint64_t> exchangeTotals() const;
  // Where the count of stale bytes discarded is read at scrape time (the
  // Modbus link counts them itself and knows nothing of this module).
  std::atomic<uint64_t (*)()> staleBytesSource{nullptr};

  // ---- publishing
  prometheus::Counter& pointsPublished;
  prometheus::Counter& pointsFailed;
  prometheus::Counter& logLinesPublished;
  prometheus::Counter& logLinesFailed;
  Histogram publishDuration;

  // ---- commands
  prometheus::Counter& commandsOk;
  prometheus::Counter& commandsFailed;

  // ---- configuration
  prometheus::Counter& configurationsApplied;
  prometheus::Gauge& configurationLastApplied;  // Unix time in seconds

  // ---- driver-manager session
  prometheus::Gauge& streamsOpen;
  prometheus::Counter& healthCheckFailures;
  prometheus::Counter& reconnections;

  // ---- queue connector
  prometheus::Gauge& queueConnected;
  // Where the buffer's figures are read at scrape time (the buffer lives in
  // the queue module, which knows nothing of this one).
  std::atomic<QueueBufferFigures (*)()> queueBufferSource{nullptr};

  // ---- several instances
  // Where the cluster's figures are read at scrape time; none (the cluster
  // off): no cluster series at all.
  void setClusterSource(std::function<ClusterFigures()> source);

  // Every family in the Prometheus text exposition format.
  std::string render() const;

  // The value of a sample as render() would show it, for tests and the
  // benchmark: the family name and its labels as name=value pairs.
  double value(const std::string& family, const std::vector<std::pair<std::string, std::string>>& labels = {}) const;

  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

 private:
  Metrics();
  std::vector<prometheus::MetricFamily> collect() const;

  std::array<prometheus::Counter*, kLoginFailures> loginFailures_{};
  std::array<prometheus::Counter*, kRefusals> refusals_{};
  // Function codes 0..127 -> row of exchanges_; unknown codes share the
  // "other" row.
  std::array<uint8_t, 128> functionRow_{};
  std::vector<std::array<prometheus::Counter*, kOutcomes>> exchanges_;
  mutable std::mutex clusterMu_;
  std::function<ClusterFigures()> clusterSource_;
};

}  // namespace metrics
