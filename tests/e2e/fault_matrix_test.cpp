// One driver under a few hundred simulated units of which many misbehave:
// silent, exception answers, corrupted CRCs, answers from another station,
// answers split in two, surplus bytes, late answers (1.5 s, and 0.3 s past
// the time-out), garbled answers repeated intact; every fault on every
// second request, so good and bad answers alternate on one link. The broker
// is stopped and started again and two start documents arrive during the
// polling. Every register of every unit holds a value that names its unit,
// station and address, so a value published for the wrong device, block or
// tag shows at once. A second run takes 2,000 units logging in at once,
// units that cut an answer short and come back, units that send stray bytes
// between exchanges, units that fall silent without closing their
// connection, a driver manager that goes away and comes back, and start
// documents arriving while commands run.
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "manager_sim.h"
#include "metrics_page.h"
#include "mosquitto.h"
#include "process.h"
#include "proxy.h"
#include "unit.h"

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace e2e_fault_matrix {

constexpr int kUnits = 240;
const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";

// Faults by unit index modulo 14: 0..4 healthy, then one kind each; two
// kinds of a slow cellular link among them: an answer a fraction of a
// second after the driver's 10 s time-out, and a garbled answer repeated
// intact a moment later.
unitsim::Fault faultOf(int unit) {
  using K = unitsim::Fault::Kind;
  static const K kinds[] = {K::None,   K::None,  K::None, K::None,         K::None,
                            K::Silent, K::Exception, K::BadCrc, K::WrongStation, K::Split,
                            K::Extra,  K::Late,      K::Late,   K::BadCrcRepeat};
  constexpr int kLateByAFraction = 12;
  unitsim::Fault f;
  f.kind = kinds[unit % std::size(kinds)];
  if (unit % std::size(kinds) == kLateByAFraction) f.delay = 10300ms;
  if (f.kind == K::BadCrcRepeat) f.gap = 250ms;
  return f;
}
bool healthy(int unit) { return faultOf(unit).kind == unitsim::Fault::Kind::None; }

std::string phoneOf(int unit) { return fmt::format("1370000{:04}", unit); }
std::string deviceOf(int unit, int station) { return fmt::format("u{}s{}", unit, station); }
// What register `address` of `station` on `unit` holds: unique in the fleet.
int valueOf(int unit, int station, int address) { return 10000 + ((unit * 2 + station - 1) * 4 + address); }

std::string registers(int unit) {
  json map;
  for (int station = 1; station <= 2; ++station) {
    json values = json::array();
    for (int a = 0; a < 4; ++a) values.push_back(valueOf(unit, station, a));
    map[std::to_string(station)]["holding"]["0"] = values;
  }
  return map.dump();
}

std::string startDocument(int units = kUnits, int interval = 1) {
  json devices = json::array();
  for (int u = 0; u < units; ++u)
    for (int station = 1; station <= 2; ++station) {
      json tags = json::array();
      for (int a = 0; a < 4; ++a)
        tags.push_back({{"id", fmt::format("a{}", a)}, {"dataType", "UInt16BE"}, {"area", 3}, {"offset", a}});
      devices.push_back({{"id", deviceOf(u, station)},
                         {"device", {{"settings", {{"phone", phoneOf(u)}, {"unit", station}}}, {"tags", tags}}}});
    }
  return json{{"id", "drv"},
              {"tables", {{{"id", "tf"}, {"device", {{"settings", {{"interval", interval}}}}}, {"devices", devices}}}}}
      .dump();
}

// What a subscriber saw (mosquitto_sub -v: "topic payload" lines): points per
// device, error device-log lines per device, and values that are not the
// ones their device, block and tag name (each also reported as a failure).
struct Published {
  std::map<std::string, int> points;
  std::map<std::string, int> errorLines;
  int wrong = 0;
};

Published readPublished(const std::string& text) {
  Published out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const std::string topic = line.substr(0, space);
    if (topic.rfind("logs/", 0) == 0) {
      ++out.errorLines[topic.substr(topic.rfind('/') + 1)];
      continue;
    }
    const std::string device = topic.substr(topic.rfind('/') + 1);
    int unit = -1, station = -1;
    if (std::sscanf(device.c_str(), "u%ds%d", &unit, &station) != 2) {
      ++out.wrong;
      ADD_FAILURE() << "unknown device: " << line;
      continue;
    }
    const json point = json::parse(line.substr(space + 1), nullptr, false);
    if (!point.is_object() || !point.contains("fields")) {
      ++out.wrong;
      ADD_FAILURE() << "not a point: " << line;
      continue;
    }
    for (auto& [tag, value] : point["fields"].items()) {
      const int address = tag[1] - '0';
      if (value != valueOf(unit, station, address)) {
        ++out.wrong;
        ADD_FAILURE() << "wrong value: " << line;
      }
    }
    ++out.points[device];
  }
  return out;
}

// mosquitto_sub on the points and the error device-log lines, "-v" lines
// into `file`. It ends with its connection and gives up at once when the
// broker is not there yet, so it is started again until it stays.
std::unique_ptr<Process> subscribe(int brokerPort, const std::string& file) {
  Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1",           "-p", std::to_string(brokerPort), "-v", "-t",
              "data/#",        "-t", "logs/default/error/#"};
  sub.stdoutPath = file;
  std::unique_ptr<Process> p;
  for (int attempt = 0; attempt < 20; ++attempt) {
    p = std::make_unique<Process>(sub);
    std::this_thread::sleep_for(500ms);
    if (p->running()) break;
  }
  return p;
}

// The driver's io threads: its own choice, unless RAVIK_TEST_IO_THREADS
// names a count (ctest runs the matrix a second time on many threads, since
// descriptors and memory must come back to their level whatever the count).
std::string ioThreadsSetting() {
  const char* n = std::getenv("RAVIK_TEST_IO_THREADS");
  return n && *n ? fmt::format("  ioThreads: {}\n", n) : std::string();
}

std::string configFor(int managerPort, int brokerPort, int unitPort, int metricsPort = 0) {
  std::string metrics;
  if (metricsPort) metrics = fmt::format("metrics:\n  enable: true\n  port: {}\n", metricsPort);
  return fmt::format(
      "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n"
      "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
      "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
      "server:\n  port: {}\n  trace: false\n{}{}",
      managerPort, brokerPort, unitPort, ioThreadsSetting(), metrics);
}

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

std::string linesAbout(const std::string& text, const std::string& word) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos) out += line + "\n";
  return out;
}

size_t residentKb(pid_t pid) {
  std::istringstream in(testsupport::readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// The driver's heap in use once it has stopped growing: the crowd registers
// over some seconds after a reconfiguration, and each unit's state reaches
// its size with its first polls. Sampled once a period, until two samples
// in a row differ by less than 1 %.
double steadyHeap(int metricsPort, int periodSeconds) {
  double last = testsupport::metricsFigure(metricsPort, "ravik_heap_in_use_bytes");
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(periodSeconds));
    const double now = testsupport::metricsFigure(metricsPort, "ravik_heap_in_use_bytes");
    if (std::abs(now - last) < last / 100) return now;
    last = now;
  }
  return last;
}

// The simulated units' io thread; stopped also on an early return of a
// failed assertion.
struct UnitIo {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread{[this] { context.run(); }};
  ~UnitIo() {
    context.stop();
    thread.join();
  }
};

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

TEST(FaultMatrix, NoValueForTheWrongDeviceAndHealthyUnitsKeepPolling) {
  testsupport::Mosquitto broker;
  TempDir dir;
  auto before = subscribe(broker.port(), dir.file("before.log"));

  managersim::ManagerSim::Options m;
  m.startDocument = startDocument();
  managersim::ManagerSim manager(m);
  ASSERT_TRUE(manager.start());
  const int unitPort = testsupport::freePort();
  dir.write("config.yaml", configFor(manager.port(), broker.port(), unitPort));
  Process::Options r;
  r.argv = {kRavik, "--config", dir.path()};
  Process ravik(r);
  ASSERT_TRUE(manager.waitAnswer("StartStream", "start-1", 20s)) << ravik.stdoutText();
  ASSERT_TRUE(testsupport::waitForPort(unitPort, 5s));
  std::this_thread::sleep_for(500ms);
  const size_t descriptorsBefore = openDescriptors(ravik.pid());

  UnitIo io;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  for (int u = 0; u < kUnits; ++u) {
    unitsim::UnitOptions o;
    o.port = static_cast<uint16_t>(unitPort);
    o.phone = phoneOf(u);
    o.registers = *unitsim::RegisterMap::fromJson(registers(u));
    o.fault = faultOf(u);
    o.faultEvery = 2;
    o.reconnect = 500ms;  // a reconfiguration closes every unit connection
    units.push_back(std::make_shared<unitsim::Unit>(asio::make_strand(io.context), o));
    units.back()->start();
  }

  // Registered after the 10 s hold-off; then polling with the faults, a
  // broker outage (the client's reconnection pauses grow to a few seconds
  // meanwhile), and two start documents while polling goes on, after which
  // the units log in again and wait out the hold-off once more.
  std::this_thread::sleep_for(17s);
  broker.stop();
  std::this_thread::sleep_for(5s);
  broker.start();
  auto after = subscribe(broker.port(), dir.file("after.log"));
  ASSERT_TRUE(after->running());
  // The client's pauses between attempts grow during the outage with the
  // square of the attempts: it tries 1, 5, 14 and 30 s after the loss (the
  // next would be at 55 s). The attempt at 5 s can come before the broker
  // listens again, and after a failed attempt the next comes 16 s or more
  // later, so the wait reaches past the attempt at 55 s.
  ASSERT_TRUE(
      waitFor([&] { return testsupport::readFile(dir.file("after.log")).find("data/") != std::string::npos; }, 60s))
      << "no point after the broker came back; the driver's queue lines:\n"
      << linesAbout(ravik.stdoutText(), "MQTT");
  std::this_thread::sleep_for(6s);
  for (const char* id : {"start-a", "start-b"}) {
    ASSERT_TRUE(manager.sendStart(id, startDocument()));
    ASSERT_TRUE(manager.waitAnswer("StartStream", id, 30s));
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(17s);
  ASSERT_TRUE(ravik.running()) << ravik.stderrText();

  // Every value published is the one its device, block and tag name.
  const Published published =
      readPublished(testsupport::readFile(dir.file("before.log")) + testsupport::readFile(dir.file("after.log")));
  EXPECT_EQ(published.wrong, 0);
  auto points = published.points;
  auto errorLines = published.errorLines;

  // Healthy units kept their period: about 5 s of polling before the
  // outage, some 8 s after the client is back and about 7 s after the
  // second login; faulty units on the same driver delayed none of them.
  for (int u = 0; u < kUnits; ++u) {
    if (!healthy(u)) continue;
    for (int station = 1; station <= 2; ++station) {
      EXPECT_GE(points[deviceOf(u, station)], 14) << deviceOf(u, station);
    }
  }
  // Every failing kind shows as device-log lines: every second request
  // fails, which is each run's read of station 2.
  using K = unitsim::Fault::Kind;
  for (int u = 0; u < 14; ++u) {
    const unitsim::Fault fault = faultOf(u);
    const K kind = fault.kind;
    if (kind == K::Silent || kind == K::Exception || kind == K::BadCrc || kind == K::WrongStation ||
        kind == K::BadCrcRepeat || (kind == K::Late && fault.delay > 10s)) {
      EXPECT_GT(errorLines[deviceOf(u, 2)], 0) << deviceOf(u, 2);
    }
  }

  // The units go away: their connections are closed and the descriptors
  // come back to their level before (a margin of 8 for the broker's and the
  // manager's reconnections).
  for (auto& unit : units) unit->stop();
  EXPECT_TRUE(waitFor([&] { return openDescriptors(ravik.pid()) <= descriptorsBefore + 8; }, 30s))
      << openDescriptors(ravik.pid()) << " open, " << descriptorsBefore << " before";
  EXPECT_TRUE(ravik.running());
}

// Points per device in the part of a subscriber's file written between two
// sizes of it.
Published publishedBetween(const std::string& file, size_t from, size_t to) {
  const std::string text = testsupport::readFile(file);
  return readPublished(text.substr(std::min(from, text.size()), to - std::min(from, to)));
}

TEST(FaultMatrix, CrowdLoginVanishingUnitsManagerRestartAndCommandsDuringReconfiguration) {
  constexpr int kCrowd = 2000;
  constexpr int kInterval = 2;
  // Units by index modulo 20: 0..15 healthy; 16 cut every second answer
  // short and close (they come back 2 s later); 17 send stray bytes after
  // every answer; 18 and 19 sit behind a relay that stops passing their
  // bytes, as a unit whose radio died without closing the connection.
  enum class Role { Healthy, Drop, Garbage, Vanish };
  auto roleOf = [](int u) {
    switch (u % 20) {
      case 16:
        return Role::Drop;
      case 17:
        return Role::Garbage;
      case 18:
      case 19:
        return Role::Vanish;
      default:
        return Role::Healthy;
    }
  };
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, rlim_t{3 * kCrowd}) << "too few descriptors for the crowd";

  testsupport::Mosquitto broker;
  TempDir dir;
  auto sub = subscribe(broker.port(), dir.file("points.log"));
  const std::string start = startDocument(kCrowd, kInterval);
  managersim::ManagerSim::Options m;
  m.startDocument = start;
  auto manager = std::make_unique<managersim::ManagerSim>(m);
  ASSERT_TRUE(manager->start());
  const int managerPort = manager->port();
  const int unitPort = testsupport::freePort();
  const int metricsPort = testsupport::freePort();
  dir.write("config.yaml", configFor(managerPort, broker.port(), unitPort, metricsPort));
  Process::Options r;
  r.argv = {kRavik, "--config", dir.path()};
  Process ravik(r);
  ASSERT_TRUE(manager->waitAnswer("StartStream", "start-1", 30s)) << ravik.stdoutText();
  ASSERT_TRUE(testsupport::waitForPort(unitPort, 5s));
  testsupport::Proxy relay(unitPort);

  // Every unit logs in at once.
  UnitIo io;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  for (int u = 0; u < kCrowd; ++u) {
    unitsim::UnitOptions o;
    o.port = static_cast<uint16_t>(roleOf(u) == Role::Vanish ? relay.port() : unitPort);
    o.phone = phoneOf(u);
    o.registers = *unitsim::RegisterMap::fromJson(registers(u));
    o.reconnect = roleOf(u) == Role::Drop ? 2000ms : 1000ms;
    units.push_back(std::make_shared<unitsim::Unit>(asio::make_strand(io.context), o));
  }
  for (auto& unit : units) unit->start();
  auto loggedIn = [&](bool healthyOnly = false) {
    int n = 0;
    for (int u = 0; u < kCrowd; ++u)
      if ((!healthyOnly || roleOf(u) == Role::Healthy) && units[u]->loggedIn()) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return loggedIn() == kCrowd; }, 60s)) << loggedIn() << " of " << kCrowd << " logged in";
  uint64_t refused = 0;
  for (auto& unit : units) refused += unit->failedAttempts();
  EXPECT_EQ(refused, 0u) << "logins refused or dropped";

  // Hold-off and two periods of polling.
  std::this_thread::sleep_for(16s);
  const std::string points = dir.file("points.log");

  // The driver manager goes away and comes back on the same port: polling
  // goes on meanwhile, the session reconnects, and the new manager's start
  // document arrives; commands and a third start document follow at once,
  // while the driver is registering the crowd again.
  manager->shutdown();
  manager.reset();
  const size_t managerGoneAt = std::filesystem::file_size(points);
  std::this_thread::sleep_for(3s);
  EXPECT_GT(std::filesystem::file_size(points), managerGoneAt) << "polling stopped with the manager";
  m.listen = fmt::format("127.0.0.1:{}", managerPort);
  manager = std::make_unique<managersim::ManagerSim>(m);
  ASSERT_TRUE(manager->start());
  ASSERT_TRUE(manager->waitAnswer("StartStream", "start-1", 60s)) << linesAbout(ravik.stdoutText(), "stream");
  std::vector<std::string> commands;
  for (int u : {0, 1, 2}) {
    driver::RunRequest req;
    req.set_request(fmt::format("run-{}", u));
    req.set_tableid("tf");
    req.set_id(deviceOf(u, 1));
    req.set_serialno("sn");
    // Writes the value the register already holds, so the published values stay checkable.
    req.set_command(json{{"id", "c1"},
                         {"name", "write"},
                         {"ops",
                          {{{"area", "holding"},
                            {"dataType", "UInt16BE"},
                            {"offset", 3},
                            {"Value", valueOf(u, 1, 3)},
                            {"single", true}}}},
                         {"params", json::object()}}
                        .dump());
    ASSERT_TRUE(manager->sendRun(req));
    commands.push_back(req.request());
  }
  ASSERT_TRUE(manager->sendStart("start-c", start));
  for (const auto& id : commands) {
    const auto answer = manager->waitAnswer("RunStream", id, 40s);
    ASSERT_TRUE(answer) << "no answer to " << id;
    const json a = json::parse(answer->message, nullptr, false);
    ASSERT_TRUE(a.is_object() && a.contains("code")) << answer->message;
    if (a["code"] != 200) {
      EXPECT_FALSE(a.value("error", "").empty()) << "a failure without its reason: " << answer->message;
    }
  }
  ASSERT_TRUE(manager->waitAnswer("StartStream", "start-c", 40s));

  // Registered again after the hold-off; the whole crowd is polled once more.
  ASSERT_TRUE(waitFor([&] { return loggedIn(true) == kCrowd * 16 / 20; }, 60s))
      << loggedIn(true) << " healthy logged in";
  std::this_thread::sleep_for(14s);
  const size_t lastFrom = std::filesystem::file_size(points);
  std::this_thread::sleep_for(std::chrono::seconds(3 * kInterval));
  const Published last = publishedBetween(points, lastFrom, std::filesystem::file_size(points));
  int healthyPolled = 0;
  for (int u = 0; u < kCrowd; ++u)
    if (roleOf(u) == Role::Healthy && last.points.count(deviceOf(u, 1)) && last.points.count(deviceOf(u, 2)))
      ++healthyPolled;
  EXPECT_EQ(healthyPolled, kCrowd * 16 / 20) << "healthy units polled after the reconfigurations";

  // The level that descriptors and memory must come back to once the
  // faulty units are gone.
  const size_t descriptorsBefore = openDescriptors(ravik.pid());
  const size_t residentBefore = residentKb(ravik.pid());
  const double heapBefore = steadyHeap(metricsPort, kInterval);
  ASSERT_GE(descriptorsBefore, size_t{kCrowd});
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator replaces the one the heap figure reads.
  constexpr bool kHeapBound = false;
#else
  constexpr bool kHeapBound = true;
  ASSERT_GT(heapBefore, 0) << "no heap figure on /metrics";
#endif

  // The faults begin; healthy units keep their period meanwhile.
  for (int u = 0; u < kCrowd; ++u) {
    unitsim::Fault f;
    if (roleOf(u) == Role::Drop) f.kind = unitsim::Fault::Kind::Drop;
    if (roleOf(u) == Role::Garbage) f.kind = unitsim::Fault::Kind::Garbage;
    if (f.kind != unitsim::Fault::Kind::None) units[u]->setFault(f, roleOf(u) == Role::Drop ? 2 : 1);
  }
  relay.stall();
  const size_t faultsFrom = std::filesystem::file_size(points);
  std::this_thread::sleep_for(std::chrono::seconds(5 * kInterval));
  const Published duringFaults = publishedBetween(points, faultsFrom, std::filesystem::file_size(points));
  for (int u = 0; u < kCrowd; ++u) {
    if (roleOf(u) != Role::Healthy) continue;
    for (int station = 1; station <= 2; ++station) {
      const auto it = duringFaults.points.find(deviceOf(u, station));
      EXPECT_GE(it == duringFaults.points.end() ? 0 : it->second, 4) << deviceOf(u, station) << " fell behind";
    }
  }

  // The faulty units go away (the vanished ones' relay closes at last);
  // descriptors and memory come back to their level before the faults:
  // descriptors within 16, the heap in use within 10 %. Resident memory is
  // only printed: it also holds what the allocator keeps free for reuse in
  // each thread's arena, which grows with the machine's threads, not with
  // what the driver keeps.
  for (int u = 0; u < kCrowd; ++u)
    if (roleOf(u) == Role::Drop || roleOf(u) == Role::Garbage) units[u]->stop();
  relay.cut();
  const size_t gone = kCrowd * 4 / 20;
  EXPECT_TRUE(waitFor([&] { return openDescriptors(ravik.pid()) <= descriptorsBefore - gone + 16; }, 60s))
      << openDescriptors(ravik.pid()) << " open, " << descriptorsBefore << " before the faults, " << gone << " gone";
  std::this_thread::sleep_for(std::chrono::seconds(2 * kInterval));
  const size_t residentAfter = residentKb(ravik.pid());
  const double heapAfter = testsupport::metricsFigure(metricsPort, "ravik_heap_in_use_bytes");
  if (kHeapBound) {
    EXPECT_LE(heapAfter, heapBefore * 1.1) << heapAfter << " bytes of heap in use, " << heapBefore
                                           << " before the faults";
  }
  ASSERT_TRUE(ravik.running()) << ravik.stderrText();

  // No value for the wrong device, block or tag in the whole run; every kind
  // of failure shows as error device-log lines.
  for (auto& unit : units) unit->stop();
  const Published all = readPublished(testsupport::readFile(points));
  EXPECT_EQ(all.wrong, 0);
  for (int u : {16, 18})
    EXPECT_GT(all.errorLines.count(deviceOf(u, 1)) + all.errorLines.count(deviceOf(u, 2)), 0u)
        << "no error line for " << phoneOf(u);
  fmt::print(
      "crowd: {} units; descriptors {} before the faults, {} after; heap in use {:.0f} kB before, {:.0f} kB after; "
      "resident {} kB before, {} kB after\n",
      kCrowd, descriptorsBefore, openDescriptors(ravik.pid()), heapBefore / 1024, heapAfter / 1024, residentBefore,
      residentAfter);
}

}  // namespace e2e_fault_matrix
