#pragma once
// Several ravik processes behind one address, as operators run a fleet
// larger than one machine: each instance with its own manager stand-in
// (every session of the one serviceId gets the same start document), its
// own unit port, metrics listener and folder, all on the broker the test
// names; a real HAProxy in front of their unit ports; simulated units that
// dial the balancer from loopback addresses of their own. Everything is
// ended by the rig, units first.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "haproxy.h"
#include "manager_sim.h"
#include "process.h"
#include "ravik_config.h"
#include "unit.h"

namespace testsupport {

struct ClusterRigOptions {
  std::string startDocument;
  // Another start document for some instances (index -> document).
  std::map<size_t, std::string> documentOf;
  size_t instances = 3;
  // The broker every instance publishes to: the mq.mqtt port, or 0 with
  // `mqExtra` naming another connector ("  type: kafka\n  kafka: ...").
  int mqttPort = 0;
  std::string mqExtra;
  // Another MQTT port for some instances (a relay the test can cut).
  std::map<size_t, int> mqttPortOf;
  // With the cluster on, every instance joins `clusterName` with a shared
  // key from a file of the rig's; further lines of its cluster section in
  // `clusterExtra` (each indented by two spaces).
  bool cluster = true;
  std::string clusterName = "e2e";
  std::string heartbeat = "500ms";
  std::string memberTimeout = "2s";
  std::string clusterExtra;
  // How long a unit whose connection ended waits before it dials again.
  std::chrono::milliseconds unitReconnect{300};
};

class ClusterRig {
 public:
  // The balancer's listeners: round robin over every instance with either
  // PROXY header form, then one listener per instance that reaches only it.
  static constexpr size_t kRoundRobinV1 = 0, kRoundRobinV2 = 1;

  explicit ClusterRig(ClusterRigOptions opts);
  ~ClusterRig();
  ClusterRig(const ClusterRig&) = delete;
  ClusterRig& operator=(const ClusterRig&) = delete;

  // Starts the stand-ins and the instances one after another (each answers
  // its first start request and opens its unit port), then the balancer.
  ::testing::AssertionResult launch();

  size_t size() const { return instances_.size(); }
  // The shared key's bytes, and the instance names ("r0", "r1", ...).
  static constexpr const char* kKey = "a shared key of the e2e cluster, 32+ bytes long";
  std::string name(size_t i) const { return "r" + std::to_string(i); }
  Process& ravik(size_t i) { return *instances_.at(i).process; }
  bool running(size_t i) { return instances_.at(i).process->running(); }
  std::string out(size_t i) const { return instances_.at(i).process->stdoutText(); }
  // Every instance's output, each under a heading: for failure messages.
  std::string outs() const;
  int metricsPort(size_t i) const { return instances_.at(i).metricsPort; }
  int unitPort(size_t i) const { return instances_.at(i).unitPort; }
  managersim::ManagerSim& manager(size_t i) { return *instances_.at(i).manager; }
  // The balancer listener that reaches only instance i.
  int pinnedPort(size_t i) const { return balancer_->port(2 + i); }
  int balancerPort(size_t listener = kRoundRobinV1) const { return balancer_->port(listener); }
  const TempDir& dir() const { return dir_; }

  // A unit with `phone` and `registers` that dials `port` (a balancer
  // listener) from `source`; `reconnect` overrides the rig's pause.
  std::shared_ptr<unitsim::Unit> startUnit(const std::string& phone, const std::string& registers,
                                           const std::string& source, int port,
                                           std::optional<std::chrono::milliseconds> reconnect = std::nullopt);
  void stopUnits();

  // phone -> the remote address instance i's /units shows for it.
  std::map<std::string, std::string> units(size_t i) const;
  // The instance whose /units lists `phone` with a state other than a
  // retired one; nullopt when none or more than one does.
  std::optional<size_t> holderOf(const std::string& phone);

  // Sends `command` for `device` of `table` to instance i's RunStream and
  // waits for the answer document; nullopt without one within `limit`.
  // Safe to call from several threads at once.
  std::optional<std::string> runCommand(size_t i, const std::string& table, const std::string& device,
                                        const std::string& command,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // SIGKILL, and waits until it is gone.
  void kill(size_t i);
  // SIGTERM: its exit status, or -1 when it is still running after `limit`.
  int stop(size_t i, std::chrono::milliseconds limit);

  // One more ravik on the same broker, with its own stand-in, unit port and
  // folder, whose cluster section is `clusterSection` ("cluster:\n  ...");
  // "{key}" in it names the rig's key file. Waits up to `limit` for it to
  // end: its status and output; still running then: ended, status -1.
  RunResult runAnother(const std::string& clusterSection, std::chrono::milliseconds limit);

 private:
  struct Instance {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<managersim::ManagerSim> manager;
    std::unique_ptr<Process> process;
    int unitPort = 0;
    int metricsPort = 0;
  };
  RavikConfig configOf(size_t i, const Instance& in) const;
  void startIo();

  ClusterRigOptions opts_;
  TempDir dir_;
  std::vector<Instance> instances_;
  std::unique_ptr<HaProxy> balancer_;
  std::atomic<int> nextRequest_{1};

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::vector<std::shared_ptr<unitsim::Unit>> units_;
};

}  // namespace testsupport
