#pragma once
// The whole-process rig of the end-to-end tests: a private mosquitto (or a
// broker the test already has), a subscriber that writes every point and
// device-log line to messages.log, the driver-manager stand-in serving a
// start document, the configuration file, the built ravik process, and
// simulated units on an io thread of the rig's own, their received frames
// in frames.log. Everything is ended by the rig, units first.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager_sim.h"
#include "mosquitto.h"
#include "process.h"
#include "ravik_config.h"
#include "unit.h"

namespace testsupport {

struct DriverRigOptions {
  std::string startDocument;  // what the manager stand-in sends as "start-1"
  // The file's other settings; the rig fills in the manager, broker and
  // unit ports.
  RavikConfig config;
  int brokerPort = 0;  // 0: a broker of the rig's own
  // The rig's own broker (TLS, users); its observers use its plain listener.
  MosquittoOptions broker;
  // Whether messages.log is written (a test may subscribe on its own).
  bool subscribe = true;
  // How long a simulated unit waits before it logs in again; 0: it stays away.
  std::chrono::milliseconds unitReconnect{0};
  // The stand-in's own settings (TLS, say); the rig sets the start document.
  managersim::ManagerSim::Options manager;
};

class DriverRig {
 public:
  explicit DriverRig(DriverRigOptions opts);
  ~DriverRig();
  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  // Starts the manager stand-in and ravik, and waits for ravik's answer to
  // the first start request and for its unit port.
  ::testing::AssertionResult launch();

  // A mosquitto_sub writing "topic payload" lines to `file` in the rig's
  // folder. It gives up at once while the broker is away, so it is started
  // again until it stays.
  std::unique_ptr<Process> subscribe(const std::string& file, const std::vector<std::string>& topics) const;

  // Options of a unit that logs in on the unit port with `phone`, holds
  // `registers` (the simulator's JSON map) and logs its frames to frames.log.
  unitsim::UnitOptions unitOptions(const std::string& phone, const std::string& registers) const;
  std::shared_ptr<unitsim::Unit> startUnit(const unitsim::UnitOptions& options);
  std::shared_ptr<unitsim::Unit> startUnit(const std::string& phone, const std::string& registers,
                                           unitsim::Fault fault = {});
  // Stops every unit and the io thread (idempotent; the destructor does it too).
  void stopUnits();

  const std::vector<std::shared_ptr<unitsim::Unit>>& units() const { return units_; }
  managersim::ManagerSim& manager() { return *manager_; }
  // Sends the command document `command` for `device` of `table` on the
  // manager's RunStream as request `request` and waits for its answer; none
  // within `limit`: nullopt.
  std::optional<managersim::Answer> runCommand(
      const std::string& request, const std::string& table, const std::string& device, const std::string& command,
      std::chrono::milliseconds limit = std::chrono::seconds(30));
  Process& ravik() { return *ravik_; }
  // Present when the rig started its own broker.
  Mosquitto* broker() { return broker_.get(); }
  int brokerPort() const { return brokerPort_; }
  int unitPort() const { return unitPort_; }
  const TempDir& dir() const { return dir_; }
  // The wall-clock time just before ravik was started.
  std::chrono::system_clock::time_point launchedAt() const { return launchedAt_; }
  // The answer to "start-1" that launch() saw.
  const std::string& firstStartAnswer() const { return startAnswer_; }

  std::string out() const { return ravik_->stdoutText(); }
  std::string frames() const { return readFile(dir_.file("frames.log")); }
  std::string messages() const { return readFile(dir_.file("messages.log")); }
  // The payloads of the complete lines of messages.log on `topic`, in order.
  std::vector<std::string> payloads(const std::string& topic) const;
  // The "message" texts of the device-log lines on `topic`, in order.
  std::vector<std::string> logMessages(const std::string& topic) const;

 private:
  void startIo();

  DriverRigOptions opts_;
  std::unique_ptr<Mosquitto> broker_;
  int brokerPort_ = 0;
  int observerPort_ = 0;
  int unitPort_ = 0;
  TempDir dir_;
  std::unique_ptr<Process> subscriber_;
  std::unique_ptr<managersim::ManagerSim> manager_;
  std::unique_ptr<Process> ravik_;
  std::chrono::system_clock::time_point launchedAt_;
  std::string startAnswer_;

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread ioThread_;
  std::FILE* frameFile_ = nullptr;
  std::shared_ptr<unitsim::FrameLog> frameLog_;
  std::vector<std::shared_ptr<unitsim::Unit>> units_;
};

}  // namespace testsupport
