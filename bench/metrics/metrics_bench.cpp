// What the operations figures add to one Modbus exchange on the poll path:
// two clock reads, the outcome's classification, one counter, one histogram
// observation and the unit's own counts. And what one scrape costs.
#include <benchmark/benchmark.h>

#include <thread>

#include "metrics/metrics.h"
#include "services/unit_stats.h"

namespace {

modbus::Reply okReply() { return modbus::Reply{{0, 1, 0, 2}, std::nullopt, std::nullopt}; }

modbus::Reply timeoutReply() {
  return modbus::Reply::failure("read tcp 127.0.0.1:58588->127.0.0.1:40000: i/o timeout");
}

// The whole addition per exchange, as counted() does it around a call.
void BM_CountedExchangeOk(benchmark::State& state) {
  services::UnitStats unit("127.0.0.1:40000", std::chrono::system_clock::now());
  const modbus::Reply reply = okReply();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    services::countExchange(3, reply, std::chrono::steady_clock::now() - start, &unit);
  }
  benchmark::DoNotOptimize(unit.exchangesOk());
}
BENCHMARK(BM_CountedExchangeOk)->Threads(1)->Threads(2);

// A failed exchange also keeps its text as the unit's last error.
void BM_CountedExchangeTimeout(benchmark::State& state) {
  services::UnitStats unit("127.0.0.1:40000", std::chrono::system_clock::now());
  const modbus::Reply reply = timeoutReply();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    services::countExchange(3, reply, std::chrono::steady_clock::now() - start, &unit);
  }
  benchmark::DoNotOptimize(unit.exchangesFailed());
}
BENCHMARK(BM_CountedExchangeTimeout);

// The floor: the two clock reads alone.
void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_TwoClockReads);

// One scrape of /metrics (rendering only, no HTTP).
void BM_Render(benchmark::State& state) {
  auto& m = metrics::Metrics::get();
  for (auto _ : state) benchmark::DoNotOptimize(m.render());
}
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
