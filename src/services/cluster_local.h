#pragma once
// What the cluster asks of this instance, done through the unit registry
// and the command path that serves the driver manager's commands.

#include "services/cluster/cluster.h"
#include "services/session/unit_registry.h"

namespace services {

class ClusterLocal final : public cluster::Local {
 public:
  explicit ClusterLocal(UnitRegistry& registry) : registry_(registry) {}

  void retire(const std::string& phone, uint64_t epoch) override;
  // As a command from the manager: its device-log lines are written here,
  // and only here.
  cluster::Answer carryOut(const entity::Command& cmd, cluster::Clock::time_point deadline) override;
  std::vector<std::pair<std::string, uint64_t>> heldPhones() const override;

 private:
  UnitRegistry& registry_;
};

// The start document's digest as the members compare it: SHA-256 of its
// bytes, in hex.
std::string documentDigest(const std::string& document);

}  // namespace services
