// Publishing 600-byte messages through the MQTT connector to a private
// mosquitto (no subscribers, so the broker reads and discards them), in the
// waiting form and in the asynchronous form.
//
// The CPU column is the whole process's CPU time per message: the calling
// thread plus the client's network thread that writes to the socket.
// `caller_cpu` is the publishing thread's own share. Wall time gives the
// rate (items_per_second).

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "mosquitto.h"
#include "mq/buffer/forwarder.h"
#include "mq/buffer/memory_store.h"
#include "mq/mqtt/mqtt.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPayloadBytes = 600;
// Asynchronous publishes outstanding at most: well inside the connector's
// bound, so the benchmark measures steady publishing, not refusals.
constexpr long kWindow = 40'000;

mq::Connector* connector = nullptr;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void report(benchmark::State& state, double callerCpu, long failures) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
  state.counters["caller_cpu"] =
      benchmark::Counter(callerCpu, benchmark::Counter::kAvgIterations);  // seconds per message
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_PublishWait(benchmark::State& state) {
  const std::string payload(kPayloadBytes, 'x');
  const mq::TopicParams topic = {"data", "P", "T", "D"};
  const common::Context ctx;
  long failures = 0;
  const double cpu0 = threadCpuSeconds();
  for (auto _ : state) {
    if (!connector->mq->Publish(ctx, topic, payload)) ++failures;
  }
  report(state, threadCpuSeconds() - cpu0, failures);
}
BENCHMARK(BM_PublishWait)->Threads(1)->Threads(4)->UseRealTime()->MeasureProcessCPUTime();

// The same through the store-and-forward buffer (broker connected, nothing
// kept): what the buffer costs while the broker is there.
mq::MQ* buffered = nullptr;

void publishAsyncVia(mq::MQ& mq, benchmark::State& state);

void BM_PublishAsync(benchmark::State& state) { publishAsyncVia(*connector->mq, state); }
BENCHMARK(BM_PublishAsync)->UseRealTime()->MeasureProcessCPUTime();

void BM_PublishAsyncThroughBuffer(benchmark::State& state) { publishAsyncVia(*buffered, state); }
BENCHMARK(BM_PublishAsyncThroughBuffer)->UseRealTime()->MeasureProcessCPUTime();

void publishAsyncVia(mq::MQ& mq, benchmark::State& state) {
  const std::string payload(kPayloadBytes, 'x');
  const mq::TopicParams topic = {"data", "P", "T", "D"};
  std::atomic<long> completed{0};
  std::atomic<long> failures{0};
  const auto done = [&](common::Status st) {
    if (!st) failures.fetch_add(1, std::memory_order_relaxed);
    completed.fetch_add(1, std::memory_order_release);
  };
  long sent = 0;
  const double cpu0 = threadCpuSeconds();
  for (auto _ : state) {
    // Past the window, let the network thread catch up to a quarter of it,
    // sleeping, so the wait costs next to no CPU.
    if (sent - completed.load(std::memory_order_acquire) >= kWindow) {
      while (sent - completed.load(std::memory_order_acquire) > kWindow / 4) std::this_thread::sleep_for(1ms);
    }
    mq.PublishAsync(topic, payload, done);
    ++sent;
  }
  // Every message written before the clock stops: the rate is of messages
  // handed to the broker's connection, not of messages queued.
  while (completed.load(std::memory_order_acquire) < sent) std::this_thread::sleep_for(50us);
  report(state, threadCpuSeconds() - cpu0, failures.load());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testsupport::Mosquitto broker;
  auto c = mq::NewMQTTClient(broker.host(), broker.port(), "admin", "", 60, 20, 4);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    return 1;
  }
  connector = &*c;
  auto buffer = std::make_shared<mq::buffer::StoreAndForward>(
      c->mq, std::make_unique<mq::buffer::MemoryStore>(256ull << 20), std::chrono::hours(24));
  buffered = buffer.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  buffer->stopReplay();
  c->cleanUp();
  return 0;
}
