#pragma once
// The fleet's figures over the last ten minutes, for the console's chart: a
// sample of the process counters every few seconds, kept in a fixed ring,
// taken by a thread of its own whether or not anyone looks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace metrics {

struct FleetSample {
  int64_t unixMs = 0;
  double unitsOnline = 0;
  uint64_t exchanges = 0, exchangesFailed = 0;  // since the start
  uint64_t points = 0, pointsFailed = 0;        // since the start
  uint64_t staleBytes = 0;                      // since the start
  uint64_t backlog = 0;
};

class FleetHistory {
 public:
  using Sampler = std::function<FleetSample()>;
  // `each`: also run at every sample (housekeeping of the console).
  FleetHistory(Sampler sampler, std::chrono::milliseconds period, std::function<void()> each = {});
  ~FleetHistory();
  FleetHistory(const FleetHistory&) = delete;
  FleetHistory& operator=(const FleetHistory&) = delete;

  // {"periodMs":..,"open":..,"samples":[{t, units, exchangesPerS, failedExchangesPerS, pointsPerS,
  //  failedPointsPerS, staleBytes, backlog}, ...]}: rates between consecutive samples.
  std::string json() const;

  static constexpr std::chrono::minutes kSpan{10};

 private:
  void run();
  void take();

  Sampler sampler_;
  std::function<void()> each_;
  const std::chrono::milliseconds period_;
  const size_t keep_;
  mutable std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::deque<FleetSample> samples_;
  std::thread thread_;
};

// The process-wide figures as one sample (the backlog is given).
FleetSample sampleProcess(uint64_t backlog);

}  // namespace metrics
