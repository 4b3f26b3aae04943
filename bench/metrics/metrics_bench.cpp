// What the operations figures add to one Modbus exchange on the poll path:
// two clock reads, the outcome's classification, one counter, one histogram
// observation and the unit's own counts. And what one scrape costs.
#include <benchmark/benchmark.h>

#include <thread>

#include "metrics/metrics.h"
#include "modbus/frame_ring.h"
#include "services/session/unit_stats.h"

namespace {

modbus::Reply okReply() { return modbus::Reply{{0, 1, 0, 2}, std::nullopt, std::nullopt}; }

modbus::Reply timeoutReply() {
  return modbus::Reply::failure("read tcp 127.0.0.1:58588->127.0.0.1:40000: i/o timeout");
}

// The whole addition per exchange, as countExchange() does it after a call.
void BM_CountedExchangeOk(benchmark::State& state) {
  services::UnitStats unit("127.0.0.1:40000", std::chrono::system_clock::now());
  const modbus::Reply reply = okReply();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    services::countExchange(metrics::Metrics::get(), 3, reply, std::chrono::steady_clock::now() - start, &unit);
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
    services::countExchange(metrics::Metrics::get(), 3, reply, std::chrono::steady_clock::now() - start, &unit);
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

// What a unit's frame ring adds to one exchange when no page watches: a
// request of 8 bytes and an answer of 25 (ten registers) copied into the
// 1 KB ring, nothing formatted.
void BM_FrameRingExchange(benchmark::State& state) {
  modbus::FrameRing::setBudget(static_cast<size_t>(state.range(0)));
  modbus::FrameRing ring;
  const modbus::Bytes request(8, 1), answer(25, 2);
  for (auto _ : state) {
    ring.record(modbus::FrameKind::Request, request);
    ring.record(modbus::FrameKind::Answer, answer, 1000);
  }
  modbus::FrameRing::setBudget(1024);
}
BENCHMARK(BM_FrameRingExchange)->Arg(1024)->Arg(0);

// One read of a watched unit's page: every frame of a full 64 KB ring
// since the page's last read (about 1,000 exchanges), copied out.
void BM_FrameRingReadWatched(benchmark::State& state) {
  modbus::FrameRing ring;
  ring.watch();
  const modbus::Bytes request(8, 1), answer(25, 2);
  for (int i = 0; i < 2000; ++i) {
    ring.record(modbus::FrameKind::Request, request);
    ring.record(modbus::FrameKind::Answer, answer, 1000);
  }
  for (auto _ : state) benchmark::DoNotOptimize(ring.since(0));
  ring.unwatch();
}
BENCHMARK(BM_FrameRingReadWatched);

}  // namespace

BENCHMARK_MAIN();
