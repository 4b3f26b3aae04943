// Write commands per second through the driver's own command path
// (commandRun: parse, device lookup, encoding, blocks, device-log lines on a
// private mosquitto, exchanges on the io_context awaited by the calling
// thread), against ravik-unit-sim processes over loopback:
// - one unit that is not polled, commands one after another;
// - 100 units polled every second (10 registers each), commands from 4
//   threads (as several gRPC requests at once) spread over the units.
// Each command writes three "Int16BE" registers: multiple mode is one
// exchange, single mode three. "cpu_us" is this process's CPU per command.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>

#include "bench_support.h"
#include "host/app/app.h"
#include "host/config/config.h"
#include "host/entity/entity.h"
#include "mosquitto.h"
#include "process.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/command/command.h"
#include "services/grouping/builder.h"

namespace {

using namespace std::chrono_literals;

using benchsupport::cpuSeconds;
using benchsupport::OneTable;

// A pattern with no placeholder gives the same phone for every `i`, so it fits a single unit only;
// "1382000{:04}" with i = 7 gives "13820000007".
std::string phoneOf(const std::string& pattern, unsigned i) { return fmt::format(fmt::runtime(pattern), i); }

// The driver's state with `units` logged-in units, one device each.
struct Rig {
  // Members are destroyed in reverse order: the simulator process goes first, then the server, the
  // registry and its threads, and the broker last. The registry holds `app` as a raw pointer, so
  // `app` has to stay declared before it.
  testsupport::Mosquitto broker;
  testsupport::TempDir dir;
  driver::Config cfg;
  std::shared_ptr<driver::Application> app;
  services::IoThreads io{2};
  services::UnitRegistry registry{std::make_shared<services::SessionShared>(
      modbus::LinkPolicy{.Timeout = std::chrono::seconds(10), .QuietGuard = {}, .Trace = nullptr}, "",
      metrics::Metrics::get())};
  services::UnitServer server{io, registry, {.port = 0, .loginTimeout = {}, .holdOff = 0ms}};
  std::unique_ptr<testsupport::Process> fleet;
  std::string pattern;
  unsigned units;

  // The order matters: the registry has its application and snapshot before the listener opens,
  // and the listener is open before the simulator starts, since the simulator needs the port that
  // was picked. Any failure throws, so a Rig that exists has all its units connected.
  Rig(const std::string& phonePattern, unsigned count, int interval) : pattern(phonePattern), units(count) {
    cfg.Project = "P";
    cfg.MQ.MQTT.Host = "127.0.0.1";
    cfg.MQ.MQTT.Port = broker.port();
    auto connector = mq::NewMQ(cfg.MQ);
    if (!connector) throw std::runtime_error(connector.error().text());
    app = std::make_shared<driver::Application>(*connector, cfg);
    app->setDeviceTables(std::make_shared<OneTable>());

    std::string tags, devices;
    for (int i = 0; i < 10; ++i)
      tags += fmt::format(R"({}{{"id":"u{}","dataType":"UInt16BE","area":3,"offset":{}}})", i ? "," : "", i, i);
    for (unsigned i = 0; i < units; ++i)
      devices += fmt::format(R"({}{{"id":"dev{}","device":{{"settings":{{"phone":"{}","unit":1}}}}}})", i ? "," : "", i,
                             phoneOf(pattern, i));
    const std::string start = fmt::format(
        R"({{"tables":[{{"id":"T","device":{{"settings":{{"interval":{}}},"tags":[{}]}},"devices":[{}]}}]}})", interval,
        tags, devices);
    auto doc = std::make_shared<models::Config>();
    if (auto parsed = models::Parse(start, *doc); !parsed) throw std::runtime_error(parsed.error().text());
    services::DeviceGroups groups;
    services::Models2Devices(*doc, groups);
    registry.setApp(app.get());
    registry.install(services::buildSnapshot(registry.nextGeneration(), doc, groups));
    if (!server.ReadRun()) throw std::runtime_error("listener");

    // Ten holding registers of unit 1, from offset 0: the ten tags above read exactly these, and
    // the commands write offsets 1 to 3.
    dir.write("regs.json", R"({"1":{"holding":{"0":[0,1,2,3,4,5,6,7,8,9]}}})");
    fleet =
        benchsupport::startUnitSim(server.port(), pattern, dir.file("regs.json"), {"--units", std::to_string(units)});
    // Waits up to 500 x 10 ms = 5 s for the logins. The count is checked again afterwards because
    // the loop also ends when the time is up.
    for (int i = 0; i < 500 && registry.connectionCount() < units; ++i) std::this_thread::sleep_for(10ms);
    if (registry.connectionCount() < units) throw std::runtime_error("the units did not log in");
  }

  // Only the first op carries `single`; fmt prints the bool as true or false, which is valid JSON.
  // All three registers get the same value.
  entity::Command command(unsigned unit, bool single, int value) const {
    const std::string doc = fmt::format(
        R"({{"id":"c","name":"set","ops":[{{"area":"register","dataType":"Int16BE","offset":1,"Value":{},"single":{}}},)"
        R"({{"area":"register","dataType":"Int16BE","offset":2,"Value":{}}},)"
        R"({{"area":"register","dataType":"Int16BE","offset":3,"Value":{}}}]}})",
        value, single, value, value);
    entity::Command c;
    c.Table = "T";
    c.Id = fmt::format("dev{}", unit);
    c.Command.assign(doc.begin(), doc.end());
    return c;
  }

  bool runOnce(unsigned unit, bool single, int value) {
    auto [ctx, release] = common::Context().withTimeout(600s);
    auto r = services::commandRun(registry, ctx, *app, command(unit, single, value));
    release();
    return r.has_value();
  }
};

// Built on the first call and kept until the program exits, so the repeated calls the benchmark
// library makes to settle its iteration count reuse one broker and one login. The interval of 3600
// puts polls an hour apart.
Rig& oneUnit() {
  static Rig r("13810000000", 1, 3600);
  return r;
}

// The benchmark's threads may all arrive here at once: one builds the rig while the others wait,
// as the language guarantees for a local static.
Rig& polledFleet() {
  static Rig r("1382000{:04}", 100, 1);
  return r;
}

std::atomic<double> cpuStart{0};

void BM_CommandOneUnit(benchmark::State& state) {
  Rig& rig = oneUnit();
  const bool single = state.range(0) != 0;
  // Read after the rig exists, so that its start-up is not charged to the commands.
  const double before = cpuSeconds();
  int v = 0;
  for (auto _ : state)
    if (!rig.runOnce(0, single, ++v % 1000)) state.SkipWithError("command failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us"] = (cpuSeconds() - before) * 1e6 / static_cast<double>(state.iterations());
}
// Wall time sets the rate, because the calling thread mostly waits while the io threads work.
BENCHMARK(BM_CommandOneUnit)->Arg(0)->Arg(1)->ArgName("single")->UseRealTime()->MinTime(3);

void BM_CommandAcrossPolledUnits(benchmark::State& state) {
  Rig& rig = polledFleet();
  const bool single = state.range(0) != 0;
  if (state.thread_index() == 0) cpuStart = cpuSeconds();
  unsigned unit = static_cast<unsigned>(state.thread_index());
  int v = 0;
  for (auto _ : state) {
    if (!rig.runOnce(unit, single, ++v % 1000)) state.SkipWithError("command failed");
    // Stepping by the thread count keeps the threads apart: with 4 threads and 100 units, thread 1
    // visits 1, 5, ... 97 and then 101 % 100 = 1 again. No two threads share a unit as long as the
    // unit count is a multiple of the thread count.
    unit = (unit + static_cast<unsigned>(state.threads())) % rig.units;
  }
  state.SetItemsProcessed(state.iterations());
  // The library adds up the counters of its threads, so one thread alone reports the process-wide
  // figure. kAvgIterations divides it by the iterations of all threads, whereas state.iterations()
  // would count this thread's only.
  if (state.thread_index() == 0)
    state.counters["cpu_us_all_threads"] =
        benchmark::Counter((cpuSeconds() - cpuStart) * 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CommandAcrossPolledUnits)->Arg(0)->Arg(1)->ArgName("single")->Threads(4)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
