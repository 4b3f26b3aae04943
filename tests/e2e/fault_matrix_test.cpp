// One driver under a few hundred simulated units of which many misbehave:
// silent, exception answers, corrupted CRCs, answers from another station,
// answers split in two, surplus bytes, late answers; every fault on every
// second request, so good and bad answers alternate on one link. The broker
// is stopped and started again and two start documents arrive during the
// polling. Every register of every unit holds a value that names its unit,
// station and address, so a value published for the wrong device, block or
// tag shows at once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "manager_sim.h"
#include "mosquitto.h"
#include "process.h"
#include "unit.h"

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr int kUnits = 240;
const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";

// Faults by unit index modulo 12: 0..4 healthy, then one kind each.
unitsim::Fault faultOf(int unit) {
  using K = unitsim::Fault::Kind;
  static const K kinds[] = {K::None,  K::None,      K::None,         K::None,  K::None,  K::Silent,
                            K::Exception, K::BadCrc, K::WrongStation, K::Split, K::Extra, K::Late};
  unitsim::Fault f;
  f.kind = kinds[unit % 12];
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

std::string startDocument() {
  json devices = json::array();
  for (int u = 0; u < kUnits; ++u)
    for (int station = 1; station <= 2; ++station) {
      json tags = json::array();
      for (int a = 0; a < 4; ++a)
        tags.push_back({{"id", fmt::format("a{}", a)}, {"dataType", "UInt16BE"}, {"area", 3}, {"offset", a}});
      devices.push_back({{"id", deviceOf(u, station)},
                         {"device", {{"settings", {{"phone", phoneOf(u)}, {"unit", station}}}, {"tags", tags}}}});
    }
  return json{{"id", "drv"}, {"tables", {{{"id", "tf"}, {"device", {{"settings", {{"interval", 1}}}}}, {"devices", devices}}}}}
      .dump();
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
  // mosquitto_sub ends with its connection: one before the outage, one after.
  // It gives up at once when the broker is not there yet, so it is started
  // again until it stays.
  auto subscribe = [&](const std::string& file) {
    Process::Options sub;
    sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-v", "-t", "data/#",
                "-t", "logs/default/error/#"};
    sub.stdoutPath = dir.file(file);
    std::unique_ptr<Process> p;
    for (int attempt = 0; attempt < 20; ++attempt) {
      p = std::make_unique<Process>(sub);
      std::this_thread::sleep_for(500ms);
      if (p->running()) break;
    }
    return p;
  };
  auto before = subscribe("before.log");

  managersim::ManagerSim::Options m;
  m.startDocument = startDocument();
  managersim::ManagerSim manager(m);
  ASSERT_TRUE(manager.start());
  const int unitPort = testsupport::freePort();
  dir.write("config.yaml", fmt::format("serviceId: s1\ndriver:\n  id: d1\n  name: n1\n"
                                       "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
                                       "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
                                       "server:\n  port: {}\n  trace: false\n",
                                       manager.port(), broker.port(), unitPort));
  Process::Options r;
  r.argv = {kRavik, "--config", dir.path()};
  Process ravik(r);
  ASSERT_TRUE(manager.waitAnswer("StartStream", "start-1", 20s)) << ravik.stdoutText();
  ASSERT_TRUE(testsupport::waitForPort(unitPort, 5s));
  std::this_thread::sleep_for(500ms);
  const size_t descriptorsBefore = openDescriptors(ravik.pid());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  // Also on an early return of a failed assertion.
  struct Stop {
    asio::io_context& io;
    std::thread& thread;
    ~Stop() {
      io.stop();
      thread.join();
    }
  } stop{io, ioThread};
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  for (int u = 0; u < kUnits; ++u) {
    unitsim::UnitOptions o;
    o.port = static_cast<uint16_t>(unitPort);
    o.phone = phoneOf(u);
    o.registers = *unitsim::RegisterMap::fromJson(registers(u));
    o.fault = faultOf(u);
    o.faultEvery = 2;
    o.reconnect = 500ms;  // a reconfiguration closes every unit connection
    units.push_back(std::make_shared<unitsim::Unit>(asio::make_strand(io), o));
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
  auto after = subscribe("after.log");
  ASSERT_TRUE(after->running());
  // The client's pauses between attempts grew during the outage.
  ASSERT_TRUE(waitFor([&] { return testsupport::readFile(dir.file("after.log")).find("data/") != std::string::npos; },
                      30s))
      << "no point after the broker came back; the driver's queue lines:\n" << linesAbout(ravik.stdoutText(), "MQTT");
  std::this_thread::sleep_for(6s);
  for (const char* id : {"start-a", "start-b"}) {
    ASSERT_TRUE(manager.sendStart(id, startDocument()));
    ASSERT_TRUE(manager.waitAnswer("StartStream", id, 30s));
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(17s);
  ASSERT_TRUE(ravik.running()) << ravik.stderrText();

  // Every value published is the one its device, block and tag name.
  std::map<std::string, int> points;
  std::map<std::string, int> errorLines;
  std::istringstream in(testsupport::readFile(dir.file("before.log")) + testsupport::readFile(dir.file("after.log")));
  int wrong = 0;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const std::string topic = line.substr(0, space);
    if (topic.rfind("logs/", 0) == 0) {
      ++errorLines[topic.substr(topic.rfind('/') + 1)];
      continue;
    }
    const std::string device = topic.substr(topic.rfind('/') + 1);
    int unit = -1, station = -1;
    ASSERT_EQ(std::sscanf(device.c_str(), "u%ds%d", &unit, &station), 2) << line;
    const json point = json::parse(line.substr(space + 1));
    for (auto& [tag, value] : point["fields"].items()) {
      const int address = tag[1] - '0';
      if (value != valueOf(unit, station, address)) {
        ++wrong;
        ADD_FAILURE() << "wrong value: " << line;
      }
    }
    ++points[device];
  }
  EXPECT_EQ(wrong, 0);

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
  for (int u = 0; u < 12; ++u) {
    const K kind = faultOf(u).kind;
    if (kind == K::Silent || kind == K::Exception || kind == K::BadCrc || kind == K::WrongStation) {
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

}  // namespace
