#include "cluster_rig.h"

#include <signal.h>

#include <asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metrics_page.h"

namespace testsupport {

namespace {

const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";

}  // namespace

// Ports are chosen here, not in launch(), because each config and the balancer's listeners are
// built from them. The key file is written even with the cluster off, as runAnother() can still
// refer to it.
ClusterRig::ClusterRig(ClusterRigOptions opts) : opts_(std::move(opts)) {
  dir_.write("cluster.key", kKey);
  for (size_t i = 0; i < opts_.instances; ++i) {
    Instance in;
    in.dir = std::make_unique<TempDir>();
    in.unitPort = freePort();
    in.metricsPort = freePort();
    instances_.push_back(std::move(in));
  }
}

ClusterRig::~ClusterRig() {
  stopUnits();
  balancer_.reset();
  for (auto& in : instances_) {
    if (in.process) in.process->killTree();
    if (in.manager) in.manager->shutdown();
  }
}

// Both callers start in.manager first, because its port goes into the config. Index i picks the
// broker port and the cluster instance name: with mqttPortOf = {1: 2000}, r1 gets 2000 and the
// others get mqttPort.
RavikConfig ClusterRig::configOf(size_t i, const Instance& in) const {
  RavikConfig c;
  c.managerPort = in.manager->port();
  c.brokerPort = opts_.mqttPortOf.count(i) ? opts_.mqttPortOf.at(i) : opts_.mqttPort;
  c.mqExtra = opts_.mqExtra;
  c.unitPort = in.unitPort;
  c.trace = false;
  // Matches the PROXY header that every listener made in launch() is set to send.
  c.serverExtra = "  proxyProtocol: true\n";
  c.metricsPort = in.metricsPort;
  if (opts_.cluster) {
    c.sections = fmt::format(
        "cluster:\n  enable: true\n  name: {}\n  instance: {}\n  secretFile: {}\n  heartbeat: {}\n"
        "  memberTimeout: {}\n",
        opts_.clusterName, name(i), dir_.file("cluster.key"), opts_.heartbeat, opts_.memberTimeout);
    c.sections += opts_.clusterExtra;
  }
  return c;
}

::testing::AssertionResult ClusterRig::launch() {
  std::vector<HaProxyServer> all;
  for (size_t i = 0; i < instances_.size(); ++i) {
    Instance& in = instances_[i];
    managersim::ManagerSim::Options m;
    m.startDocument = opts_.documentOf.count(i) ? opts_.documentOf.at(i) : opts_.startDocument;
    in.manager = std::make_unique<managersim::ManagerSim>(m);
    if (!in.manager->start()) return ::testing::AssertionFailure() << "manager stand-in " << i << " did not start";
    in.dir->write("config.yaml", configOf(i, in).yaml());
    Process::Options r;
    r.argv = {kRavik, "--config", in.dir->path()};
    r.stdoutPath = in.dir->file("stdout");
    r.stderrPath = in.dir->file("stderr");
    in.process = std::make_unique<Process>(r);
    auto started = in.manager->waitAnswer("StartStream", "start-1", std::chrono::seconds(30));
    if (!started) return ::testing::AssertionFailure() << "no answer to start-1 from " << name(i) << ":\n" << outs();
    // Read from its own descriptors: a connection to the unit port would
    // count there as a unit that failed to log in.
    const pid_t pid = in.process->pid();
    const bool listening = waitFor(
        [&] {
          const std::set<int> ports = listeningPorts(pid);
          return ports.count(in.unitPort) && ports.count(in.metricsPort);
        },
        std::chrono::seconds(5));
    if (!listening) return ::testing::AssertionFailure() << name(i) << " does not listen:\n" << outs();
    if (!in.manager->waitOpenStreams(7, std::chrono::seconds(10)))
      return ::testing::AssertionFailure() << name(i) << " did not open its streams:\n" << outs();
    all.push_back({in.unitPort, in.metricsPort});
  }
  // Order matters, as pinnedPort(i) is listener 2 + i. With three instances, listeners 0 and 1
  // cover all of them, and 2, 3 and 4 reach r0, r1 and r2 with header forms v1, v2 and v1.
  std::vector<HaProxyListener> listeners = {{all, "send-proxy"}, {all, "send-proxy-v2"}};
  for (size_t i = 0; i < all.size(); ++i) listeners.push_back({{all[i]}, i % 2 ? "send-proxy-v2" : "send-proxy"});
  try {
    balancer_ = std::make_unique<HaProxy>(listeners);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  return ::testing::AssertionSuccess();
}

std::string ClusterRig::outs() const {
  std::string s;
  for (size_t i = 0; i < instances_.size(); ++i)
    if (instances_[i].process)
      s += fmt::format("==== {} ====\n{}{}", name(i), out(i), instances_[i].process->stderrText());
  return s;
}

// A set work_ also means that the thread runs. The guard keeps run() from returning while no unit
// has work queued, and without restart() it would return at once after an earlier stopUnits().
void ClusterRig::startIo() {
  if (work_) return;
  io_.restart();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  ioThread_ = std::thread([this] { io_.run(); });
}

std::shared_ptr<unitsim::Unit> ClusterRig::startUnit(const std::string& phone, const std::string& registers,
                                                     const std::string& source, int port,
                                                     std::optional<std::chrono::milliseconds> reconnect) {
  startIo();
  unitsim::UnitOptions o;
  o.port = static_cast<uint16_t>(port);
  o.source = source;
  o.phone = phone;
  o.registers = *unitsim::RegisterMap::fromJson(registers);
  o.reconnect = reconnect.value_or(opts_.unitReconnect);
  auto unit = std::make_shared<unitsim::Unit>(asio::make_strand(io_), o);
  unit->start();
  units_.push_back(unit);
  return unit;
}

// Does nothing when no thread runs, so a test may call it before the destructor does. io_.stop()
// makes run() return even with handlers pending, which lets join() finish.
void ClusterRig::stopUnits() {
  if (!work_) return;
  for (auto& u : units_) u->stop();
  work_.reset();
  io_.stop();
  ioThread_.join();
}

std::map<std::string, std::string> ClusterRig::units(size_t i) const {
  std::map<std::string, std::string> out;
  // Parsing is told not to throw; text that is not JSON gives a discarded value, which is no
  // object, and so an empty map.
  const auto page = nlohmann::json::parse(pageOf(metricsPort(i), "/units"), nullptr, false);
  if (!page.is_object() || !page["units"].is_array()) return out;
  for (const auto& u : page["units"]) out[u["phone"].get<std::string>()] = u["remote"].get<std::string>();
  return out;
}

// Asks running instances only, so one ended by kill() is passed over. A second match returns at
// once: a phone seen on r0 and r2 has no single holder.
std::optional<size_t> ClusterRig::holderOf(const std::string& phone) {
  std::optional<size_t> holder;
  for (size_t i = 0; i < instances_.size(); ++i) {
    if (!instances_[i].process || !instances_[i].process->running()) continue;
    if (!units(i).count(phone)) continue;
    if (holder) return std::nullopt;
    holder = i;
  }
  return holder;
}

// The atomic counter gives each call its own id (run-1, run-2, ...), by which the answer is looked
// up, so concurrent calls do not mix their answers. The limit covers the wait for the answer, not
// the send.
std::optional<std::string> ClusterRig::runCommand(size_t i, const std::string& table, const std::string& device,
                                                  const std::string& command, std::chrono::milliseconds limit) {
  driver::RunRequest req;
  req.set_request(fmt::format("run-{}", nextRequest_++));
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno("sn");
  req.set_command(command);
  if (!manager(i).sendRun(req)) return std::nullopt;
  auto answer = manager(i).waitAnswer("RunStream", req.request(), limit);
  if (!answer) return std::nullopt;
  return answer->message;
}

RunResult ClusterRig::runAnother(const std::string& clusterSection, std::chrono::milliseconds limit) {
  Instance in;
  in.dir = std::make_unique<TempDir>();
  in.unitPort = freePort();
  in.metricsPort = freePort();
  managersim::ManagerSim::Options m;
  m.startDocument = opts_.startDocument;
  in.manager = std::make_unique<managersim::ManagerSim>(m);
  RunResult out;
  if (!in.manager->start()) return out;
  // Index 0 lends it r0's broker port; the cluster section made for r0 is then replaced whole.
  RavikConfig c = configOf(0, in);
  c.sections = clusterSection;
  // Searches from the start until no marker is left; 5 is the length of "{key}".
  for (size_t at; (at = c.sections.find("{key}")) != std::string::npos;)
    c.sections.replace(at, 5, dir_.file("cluster.key"));
  in.dir->write("config.yaml", c.yaml());
  Process::Options r;
  r.argv = {kRavik, "--config", in.dir->path()};
  out = run(r, limit);
  in.manager->shutdown();
  return out;
}

int ClusterRig::stop(size_t i, std::chrono::milliseconds limit) {
  ravik(i).signal(SIGTERM);
  return ravik(i).wait(limit);
}

void ClusterRig::kill(size_t i) {
  ravik(i).signal(SIGKILL);
  ravik(i).wait(std::chrono::seconds(10));
}

}  // namespace testsupport
