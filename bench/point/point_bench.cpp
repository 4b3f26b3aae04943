// The compiled point of one device's poll, without the exchanges: the
// point's JSON (value rules, cache, sorted fields), its success line, and
// the publish handed to the MQTT client; next to them the writers that
// take whole entity::Point records. Device: the poll bench's 30 tags, 20
// "UInt16BE" (one in three scaled) and 10 "FloatBE" (one in three rounded),
// in the order the poll run hands them over.
//
// Heap allocations are counted by replacing operator new in this program
// (bench/support/counting_new.cpp): "allocs" is the number per iteration
// made on the benchmark's own thread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <thread>

#include "bench_support.h"
#include "counting_new.h"
#include "common/govalue.h"
#include "common/json/forms.h"
#include "host/app/app.h"
#include "host/pointplan/point_plan.h"
#include "host/entity/entity.h"
#include "mosquitto.h"


namespace {

using benchalloc::tAllocs;
using benchalloc::tLiveBytes;
using namespace std::chrono_literals;
using benchsupport::cpuSeconds;

// The bench device's tags; with `allRules` every tag scaled, rounded and
// ranged.
std::vector<entity::Tag> benchTags(bool allRules) {
  std::vector<entity::Tag> tags;
  for (int i = 0; i < 30; ++i) {
    entity::Tag t;
    t.ID = i < 20 ? fmt::format("u{}", i) : fmt::format("f{}", i - 20);
    if (allRules || (i < 20 && i % 3 == 0)) t.TagValue = entity::TagValue{0, 100, 0, 1000};
    if (allRules || (i >= 20 && (i - 20) % 3 == 0)) t.Fixed = 2;
    if (allRules) {
      t.Range = entity::Range{};
      t.Range->MinValue = 0;
      t.Range->MaxValue = 150;
      t.Range->Active = "boundary";
    }
    tags.push_back(std::move(t));
  }
  return tags;
}

// One poll's values as the decoders give them: the register ramp and 10.0f.
std::vector<driver::PointValue> benchValues() {
  std::vector<driver::PointValue> v;
  for (int i = 0; i < 20; ++i) v.push_back(driver::PointValue::ofUint(static_cast<uint16_t>(100 * i)));
  for (int i = 0; i < 10; ++i) v.push_back(driver::PointValue::ofFloat(10.0f));
  return v;
}

entity::Point benchPoint(const std::vector<entity::Tag>& tags) {
  entity::Point p;
  p.ID = "dev";
  for (int i = 0; i < 30; ++i)
    p.Fields.push_back({tags[i], i < 20 ? entity::Any(static_cast<uint16_t>(100 * i)) : entity::Any(10.0f)});
  p.UnixTime = 1700000000000;
  return p;
}

struct Rig {
  testsupport::Mosquitto broker;
  driver::Config cfg;
  std::shared_ptr<driver::Application> app;
  driver::ValueCache cache;

  Rig() {
    cfg.Project = "P";
    cfg.MQ.MQTT.Host = "127.0.0.1";
    cfg.MQ.MQTT.Port = broker.port();
    auto connector = mq::NewMQ(cfg.MQ);
    if (!connector) throw std::runtime_error(connector.error().text());
    app = std::make_shared<driver::Application>(*connector, cfg);
    app->setDeviceTables(std::make_shared<benchsupport::OneTable>());
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// cpu_us: process CPU per iteration; allocs: heap allocations per
// iteration on this thread.
template <class F>
void measure(benchmark::State& state, F&& once) {
  once();  // buffers grown, cache filled
  const double before = cpuSeconds();
  const uint64_t allocsBefore = tAllocs;
  for (auto _ : state) once();
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = (cpuSeconds() - before) * 1e6 / n;
  state.counters["allocs"] = static_cast<double>(tAllocs - allocsBefore) / n;
}

void plannedJson(benchmark::State& state, bool allRules) {
  const auto tags = benchTags(allRules);
  const driver::PointPlan plan("", "dev", "", tags);
  const auto values = benchValues();
  driver::PointScratch scratch;
  const std::string table = "T";
  const common::Context ctx;
  measure(state, [&] {
    auto s = plan.writeJson({table, rig().cache, ctx, ""}, values, 1700000000000, scratch);
    benchmark::DoNotOptimize(s);
  });
  state.SetBytesProcessed(static_cast<int64_t>(scratch.json.size()) * state.iterations());
}

// The point's JSON from the plan: rules, cache, sorted fields (no publish).
void BM_PlannedPoint(benchmark::State& state) { plannedJson(state, false); }
BENCHMARK(BM_PlannedPoint);

// The same with every tag scaled, rounded and ranged.
void BM_PlannedPointAllRules(benchmark::State& state) { plannedJson(state, true); }
BENCHMARK(BM_PlannedPointAllRules);

// The success line from the plan.
void BM_PlannedSuccessLine(benchmark::State& state) {
  const auto tags = benchTags(false);
  const driver::PointPlan plan("", "dev", "", tags);
  const auto values = benchValues();
  driver::PointScratch scratch;
  measure(state, [&] {
    plan.writeSuccessLine(values, 1700000000000, scratch);
    benchmark::DoNotOptimize(scratch.line.data());
  });
}
BENCHMARK(BM_PlannedSuccessLine);

// The success line from the plan as the device log carries it, a JSON
// string with the fixed parts escaped beforehand: what the poll path writes.
void BM_PlannedSuccessJson(benchmark::State& state) {
  const auto tags = benchTags(false);
  const driver::PointPlan plan("", "dev", "", tags);
  const auto values = benchValues();
  driver::PointScratch scratch;
  measure(state, [&] {
    plan.writeSuccessJson(values, 1700000000000, scratch);
    benchmark::DoNotOptimize(scratch.line.data());
  });
  state.counters["bytes"] = static_cast<double>(scratch.line.size());
}
BENCHMARK(BM_PlannedSuccessJson);

// The success line escaped into the device-log message's JSON as a whole,
// as the App did before publishing it until the line was written escaped.
void BM_SuccessLineEscaped(benchmark::State& state) {
  const auto tags = benchTags(false);
  const driver::PointPlan plan("", "dev", "", tags);
  const auto values = benchValues();
  driver::PointScratch scratch;
  plan.writeSuccessLine(values, 1700000000000, scratch);
  std::string out;
  measure(state, [&] {
    out.clear();
    jsonw::appendJsonString(out, scratch.line);
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["bytes"] = static_cast<double>(scratch.line.size());
}
BENCHMARK(BM_SuccessLineEscaped);

// The success line as the poll run makes it today: the whole Point
// through the Go-style "%+v" writer.
void BM_RecordSuccessLine(benchmark::State& state) {
  const entity::Point point = benchPoint(benchTags(false));
  measure(state, [&] {
    std::string line = fmt::format("读取并发送消息成功:files={}", gofmt::plusV(point));
    benchmark::DoNotOptimize(line.data());
  });
}
BENCHMARK(BM_RecordSuccessLine);

// One device-poll's output on the compiled path: point JSON and success
// line, and the publish handed to the MQTT client; waits for every
// publish to be confirmed before the figure is taken, so cpu_us counts
// the client's thread too.
void BM_PlannedPublish(benchmark::State& state) {
  const auto tags = benchTags(false);
  const driver::PointPlan plan("", "dev", "", tags);
  const auto values = benchValues();
  driver::PointScratch scratch;
  std::atomic<uint64_t> done{0}, failed{0};
  uint64_t sent = 0;
  auto once = [&] {
    ++sent;
    rig().app->WritePlannedPointAsync(common::Context(), plan, values, 1700000000000, scratch,
                                      [&](common::Status s) {
                                        if (!s) ++failed;
                                        ++done;
                                      });
    plan.writeSuccessJson(values, 1700000000000, scratch);
    // Keep the client's queue short, as a fleet's period does.
    while (sent - done.load() > 64) std::this_thread::yield();
  };
  once();
  const double before = cpuSeconds();
  const uint64_t allocsBefore = tAllocs;
  for (auto _ : state) once();
  while (done.load() < sent) std::this_thread::sleep_for(100us);
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = (cpuSeconds() - before) * 1e6 / n;
  state.counters["allocs"] = static_cast<double>(tAllocs - allocsBefore) / n;
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_PlannedPublish)->UseRealTime();

// The same device-poll output on today's path: the Point built from the
// tags, WritePointsAsync, the success line through "%+v".
void BM_RecordPublish(benchmark::State& state) {
  const auto tags = benchTags(false);
  std::atomic<uint64_t> done{0}, failed{0};
  uint64_t sent = 0;
  auto once = [&] {
    ++sent;
    auto point = std::make_shared<entity::Point>(benchPoint(tags));
    rig().app->WritePointsAsync(common::Context(), *point, [&, point](common::Status s) {
      if (!s) ++failed;
      ++done;
    });
    std::string line = fmt::format("读取并发送消息成功:files={}", gofmt::plusV(*point));
    benchmark::DoNotOptimize(line.data());
    while (sent - done.load() > 64) std::this_thread::yield();
  };
  once();
  const double before = cpuSeconds();
  const uint64_t allocsBefore = tAllocs;
  for (auto _ : state) once();
  while (done.load() < sent) std::this_thread::sleep_for(100us);
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = (cpuSeconds() - before) * 1e6 / n;
  state.counters["allocs"] = static_cast<double>(tAllocs - allocsBefore) / n;
  state.counters["failed"] = static_cast<double>(failed.load());
}
BENCHMARK(BM_RecordPublish)->UseRealTime();

// What a compiled plan of the bench device holds: its own size and the heap
// it keeps (malloc's usable sizes), in bytes per configured device.
// With shared_book, the devices of a configuration share one RulesBook
// (already holding the template's rules), so the figure is what each
// further device adds.
void BM_PlanBytes(benchmark::State& state) {
  const auto tags = benchTags(state.range(0) != 0);
  const bool shared = state.range(1) != 0;
  tagvalue::RulesBook book;
  if (shared) driver::PointPlan("", "first", "", tags, {}, &book);
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = tLiveBytes;
    auto plan = std::make_unique<driver::PointPlan>("", "dev", "", tags, std::map<std::string, std::string>{},
                                                    shared ? &book : nullptr);
    held = tLiveBytes - before;
    benchmark::DoNotOptimize(plan.get());
  }
  state.counters["plan_bytes"] = static_cast<double>(held);
}
BENCHMARK(BM_PlanBytes)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"all_rules", "shared_book"});

}  // namespace

BENCHMARK_MAIN();
