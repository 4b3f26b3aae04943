#pragma once
// Members of a test cluster in one process: each a real cluster::join on a
// real broker, with a Local that records what the cluster asked of it.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mq/config.h"
#include "services/cluster/cluster.h"

namespace clustertest {

// Records retire calls, answers carryOut from a table of devices: "ok-*"
// answers 200 with {"device":id,"serialNo":...}, anything else 400 with a
// text naming it.
class RecordingLocal final : public cluster::Local {
 public:
  void retire(const std::string& phone, uint64_t epoch) override;
  cluster::Answer carryOut(const entity::Command& cmd, cluster::Clock::time_point deadline) override;
  std::vector<std::pair<std::string, uint64_t>> heldPhones() const override;

  void hold(const std::string& phone, uint64_t epoch);
  std::vector<std::pair<std::string, uint64_t>> retired() const;
  std::vector<entity::Command> carriedOut() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> held_;
  std::vector<std::pair<std::string, uint64_t>> retired_;
  std::vector<entity::Command> carried_;
};

cluster::Settings settingsFor(const std::string& name, const std::string& instance,
                              const std::string& secret = "shared-key");

struct TestMember {
  RecordingLocal local;
  std::unique_ptr<cluster::Cluster> cluster;
  // Registers here, as the unit registry would, and holds the phone.
  uint64_t login(const std::string& phone);
};

common::Result<std::unique_ptr<TestMember>> joinMember(const cluster::Settings& settings, const mq::Config& mq);

bool knowsOwner(const cluster::Cluster& c, const std::string& phone, const std::string& instance);
bool seesMember(const cluster::Cluster& c, const std::string& instance);

}  // namespace clustertest
