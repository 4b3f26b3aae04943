/*
 * Samples the process counters on a background thread and turns neighbouring samples into
 * per-second rates on request. The thread runs from construction to destruction and appends to a
 * bounded deque, which json() copies under the same mutex before computing on its copy. The
 * sampler and the extra callback run with the mutex free, so a slow one doesn't hold up a reader.
 */
#include "metrics/fleet_history.h"

#include <nlohmann/json.hpp>

#include "metrics/metrics.h"

namespace metrics {

// keep_ is one more than the periods in kSpan, because n samples give n - 1 rates: at 5000 ms,
// 600000 / 5000 + 1 = 121 samples give 120 rates. The period must not be zero, as it divides.
// thread_ has to stay the last member, since run() uses the others at once.
FleetHistory::FleetHistory(Sampler sampler, std::chrono::milliseconds period, std::function<void()> each)
    : sampler_(std::move(sampler)),
      each_(std::move(each)),
      period_(period),
      keep_(static_cast<size_t>(std::chrono::milliseconds(kSpan) / period) + 1),
      thread_([this] { run(); }) {}

FleetHistory::~FleetHistory() {
  {
    // Set under the mutex, so the change can't fall between run()'s check of the flag and its
    // sleep, which would delay the join by up to a period.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void FleetHistory::take() {
  FleetSample s = sampler_();
  s.unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::lock_guard lock(mu_);
  if (samples_.size() == keep_) samples_.pop_front();
  samples_.push_back(s);
}

void FleetHistory::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    take();
    if (each_) each_();
    lock.lock();
    stop_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

std::string FleetHistory::json() const {
  std::deque<FleetSample> samples;
  {
    std::lock_guard lock(mu_);
    samples = samples_;
  }
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 1; i < samples.size(); ++i) {
    const FleetSample& a = samples[i - 1];
    const FleetSample& b = samples[i];
    // At least 1 ms, so a wall clock that stood still or stepped back can't cause a division by
    // zero. Counters going from 1000 to 1250 over 5000 ms give 50 per second.
    const double secs = std::max<int64_t>(1, b.unixMs - a.unixMs) / 1000.0;
    // A counter never goes down; guard anyway so a rate is never negative.
    auto rate = [secs](uint64_t from, uint64_t to) { return to >= from ? (to - from) / secs : 0.0; };
    out.push_back({{"t", b.unixMs},
                   {"units", b.unitsOnline},
                   {"exchangesPerS", rate(a.exchanges, b.exchanges)},
                   {"failedExchangesPerS", rate(a.exchangesFailed, b.exchangesFailed)},
                   {"pointsPerS", rate(a.points, b.points)},
                   {"failedPointsPerS", rate(a.pointsFailed, b.pointsFailed)},
                   {"staleBytes", b.staleBytes},
                   {"backlog", b.backlog}});
  }
  return nlohmann::json{{"periodMs", period_.count()}, {"samples", std::move(out)}}.dump();
}

FleetSample sampleProcess(uint64_t backlog) {
  Metrics& m = Metrics::get();
  FleetSample s;
  s.unitsOnline = m.unitsConnected.Value();
  const auto [all, failed] = m.exchangeTotals();
  s.exchanges = all;
  s.exchangesFailed = failed;
  s.points = static_cast<uint64_t>(m.pointsPublished.Value());
  s.pointsFailed = static_cast<uint64_t>(m.pointsFailed.Value());
  if (auto source = m.staleBytesSource.load()) s.staleBytes = source();
  s.backlog = backlog;
  return s;
}

}  // namespace metrics
