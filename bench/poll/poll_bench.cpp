// The CPU cost of one device's poll run, from the tick to the published
// point, and how it splits. The unit is a ravik-unit-sim process and the
// broker a private mosquitto, so the process CPU counted here ("cpu_us" per
// run, all threads: io thread, publishing threads, MQTT client) is the
// driver's own. Device: 30 tags, 20 "UInt16BE" at 0..19 and 10 "FloatBE"
// at 100..119 (two read blocks), one tag in three scaled.
#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <future>

#include "common/govalue.h"
#include "bench_support.h"
#include "counting_new.h"
#include "host/app/app.h"
#include "host/config/config.h"
#include "host/entity/entity.h"
#include "mosquitto.h"
#include "process.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/session/unit_registry.h"
#include "services/grouping/builder.h"
#include "services/publish/published_value.h"

namespace {

using namespace std::chrono_literals;

const std::string kPhone = "13800000001";

using benchsupport::cpuSeconds;
using benchsupport::OneTable;

std::string startDocument() {
  std::string tags;
  for (int i = 0; i < 20; ++i) {
    const char* scaled = i % 3 == 0 ? R"(,"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100})" : "";
    tags += fmt::format(R"({}{{"id":"u{}","dataType":"UInt16BE","area":3,"offset":{}{}}})", i ? "," : "", i, i, scaled);
  }
  for (int i = 0; i < 10; ++i) {
    const char* rounded = i % 3 == 0 ? R"(,"fixed":2)" : "";
    tags += fmt::format(R"(,{{"id":"f{}","dataType":"FloatBE","area":3,"offset":{}{}}})", i, 100 + 2 * i, rounded);
  }
  return fmt::format(R"({{"tables":[{{"id":"T","device":{{"settings":{{"interval":3600}},"tags":[{}]}},)"
                     R"("devices":[{{"id":"dev","device":{{"settings":{{"phone":"{}","unit":1}}}}}}]}}]}})",
                     tags, kPhone);
}

modbus::LinkPolicy linkPolicy(bool trace) {
  modbus::LinkPolicy p;
  p.Timeout = std::chrono::seconds(10);
  if (trace) p.Trace = modbus::stdoutTraceLogger();
  return p;
}

// The driver's state with one logged-in unit, its device planned; the
// frame trace on or off.
struct Rig {
  testsupport::Mosquitto broker;
  testsupport::TempDir dir;
  driver::Config cfg;
  std::shared_ptr<driver::Application> app;
  services::IoThreads io{1};
  services::UnitRegistry registry;
  services::UnitServer server{io, registry, {.port = 0, .loginTimeout = {}, .holdOff = 0ms}};
  std::shared_ptr<const services::PhoneGroup> group;
  std::unique_ptr<testsupport::Process> unit;

  explicit Rig(bool trace)
      : registry(std::make_shared<services::SessionShared>(linkPolicy(trace), "", metrics::Metrics::get())) {
    cfg.Project = "P";
    cfg.MQ.MQTT.Host = "127.0.0.1";
    cfg.MQ.MQTT.Port = broker.port();
    auto connector = mq::NewMQ(cfg.MQ);
    if (!connector) throw std::runtime_error(connector.error().text());
    app = std::make_shared<driver::Application>(*connector, cfg);
    app->setDeviceTables(std::make_shared<OneTable>());

    auto doc = std::make_shared<models::Config>();
    (void)models::Parse(startDocument(), *doc);
    services::DeviceGroups groups;
    services::Models2Devices(*doc, groups);
    auto snap = services::buildSnapshot(registry.nextGeneration(), doc, groups);
    group = snap->group(kPhone);
    registry.setApp(app.get());
    registry.install(snap);
    // The timer's run is never due; the benchmark runs the poll by hand.
    if (!server.ReadRun()) throw std::runtime_error("listener");

    std::string ramp, floats;
    for (int i = 0; i < 20; ++i) ramp += fmt::format("{}{}", i ? "," : "", 100 * i);
    for (int i = 0; i < 10; ++i) floats += fmt::format("{}16672,0", i ? "," : "");  // 10.0f each
    dir.write("regs.json", fmt::format(R"({{"1":{{"holding":{{"0":[{}],"100":[{}]}}}}}})", ramp, floats));
    unit = benchsupport::startUnitSim(server.port(), kPhone, dir.file("regs.json"));
    for (int i = 0; i < 200 && !registry.session(kPhone); ++i) std::this_thread::sleep_for(10ms);
    if (!registry.session(kPhone)) throw std::runtime_error("the unit did not log in");
    std::this_thread::sleep_for(50ms);  // the session takes its connection
  }

  void pollOnce() {
    std::promise<void> done;
    auto session = registry.session(kPhone);
    // On the session's strand, as its timer runs it.
    asio::co_spawn(session->strand(), session->pollRun(group), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    registry.shared().reporter.drain();
  }

  services::DeviceReading readOnce() {
    std::promise<services::DeviceReading> done;
    auto session = registry.session(kPhone);
    auto op = [](std::shared_ptr<services::UnitSession> s,
                 const services::PlannedDevice& d) -> asio::awaitable<services::DeviceReading> {
      services::DeviceReading r;
      if (!co_await s->readDevice(common::Context(), d, r)) co_return services::DeviceReading{};
      co_return r;
    };
    asio::co_spawn(session->strand(), op(session, group->Devices.front()),
                   [&](std::exception_ptr, services::DeviceReading d) { done.set_value(std::move(d)); });
    return done.get_future().get();
  }
};

Rig& rig(bool trace = true) {
  static Rig on(true), off(false);
  return trace ? on : off;
}

// cpu_us: the process's CPU per iteration; allocs: heap allocations per
// iteration on every thread of the process (io thread, publishing lanes,
// MQTT client).
template <class F>
void measure(benchmark::State& state, F&& once) {
  const double before = cpuSeconds();
  const uint64_t allocsBefore = benchalloc::allAllocs.load();
  for (auto _ : state) once();
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = (cpuSeconds() - before) * 1e6 / n;
  state.counters["allocs"] = static_cast<double>(benchalloc::allAllocs.load() - allocsBefore) / n;
}

// Tick to published point: exchanges, decoding, point, device-log line, publish.
void BM_PollRun(benchmark::State& state) {
  Rig& r = rig(state.range(0) != 0);
  measure(state, [&] { r.pollOnce(); });
}
BENCHMARK(BM_PollRun)->Arg(1)->Arg(0)->ArgName("trace")->UseRealTime();

// The two exchanges and the decoding of both blocks.
void BM_ReadCommand(benchmark::State& state) {
  Rig& r = rig(state.range(0) != 0);
  measure(state, [&] { benchmark::DoNotOptimize(r.readOnce()); });
}
BENCHMARK(BM_ReadCommand)->Arg(1)->Arg(0)->ArgName("trace")->UseRealTime();

// Decoding alone: both blocks cut and decoded from ready responses.
void BM_DecodeBlocks(benchmark::State& state) {
  const auto& plan = *rig().group->Devices.front().plan();
  std::vector<std::vector<uint8_t>> responses;
  for (const auto& block : plan) responses.emplace_back(block.Quantity * 2, uint8_t{0x41});
  std::vector<services::TagReading> readings;
  measure(state, [&] {
    readings.clear();
    for (size_t i = 0; i < plan.size(); ++i)
      benchmark::DoNotOptimize(services::readBlock(plan[i], responses[i], readings));
  });
}
BENCHMARK(BM_DecodeBlocks)->UseRealTime();

entity::Point pointOf(services::DeviceReading result) {
  entity::Point p = **services::pointOf(result, [](std::string) {});
  p.UnixTime = 1700000000000;
  return p;
}

// The point writer: value rules, JSON, publish (waiting for the broker).
void BM_WritePoint(benchmark::State& state) {
  const entity::Point point = pointOf(rig().readOnce());
  measure(state, [&] { benchmark::DoNotOptimize(rig().app->WritePoints(common::Context(), point)); });
}
BENCHMARK(BM_WritePoint)->UseRealTime();

// The success line of every poll: the whole point as text, published.
void BM_DeviceLogLine(benchmark::State& state) {
  const entity::Point point = pointOf(rig().readOnce());
  measure(state,
          [&] { rig().app->LogInfo("", point.ID, fmt::format("读取并发送消息成功:files={}", gofmt::plusV(point))); });
}
BENCHMARK(BM_DeviceLogLine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
