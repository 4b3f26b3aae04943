#pragma once
// The driver's side of the operations console: the units' rows, one unit's
// devices, last points, device-log lines and frames, read from the
// registry, the units' figures and their connections' frame rings.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "metrics/console_source.h"
#include "services/cluster/cluster.h"
#include "services/session/unit_registry.h"

namespace services {

class DriverConsole : public metrics::ConsoleSource {
 public:
  // `cluster`: the cluster this instance is a member of, named
  // `clusterName`; none: a single process.
  explicit DriverConsole(std::shared_ptr<UnitRegistry> registry, const cluster::Cluster* cluster = nullptr,
                         std::string clusterName = {})
      : registry_(std::move(registry)), cluster_(cluster), clusterName_(std::move(clusterName)) {}
  ~DriverConsole() override;

  std::vector<metrics::UnitRow> unitRows() const override;
  std::optional<std::string> unitDetail(const std::string& phone) const override;
  std::optional<std::string> unitFrames(const std::string& phone, uint64_t after, bool watching) override;
  uint64_t publishingBacklog() const override { return registry_->shared().reporter.waiting(); }
  std::optional<std::string> clusterMembers() const override;
  void housekeep() override;

  // A page renews its watch with every read; one not renewed for this long
  // has been closed.
  static constexpr std::chrono::seconds kWatchLapse{5};

 private:
  struct Watch {
    std::weak_ptr<modbus::UnitConnection> conn;
    std::chrono::steady_clock::time_point until;
  };
  void renew(const std::string& phone, const std::shared_ptr<modbus::UnitConnection>& conn);

  std::shared_ptr<UnitRegistry> registry_;
  const cluster::Cluster* const cluster_;
  const std::string clusterName_;
  std::mutex watchMu_;
  std::map<std::string, Watch> watches_;
};

// A unit's line in the table as of `now`: silent when nothing was answered
// for three poll periods (since its login, if never).
metrics::UnitRow unitRow(const UnitRegistry::UnitView& unit, std::chrono::system_clock::time_point now);

}  // namespace services
