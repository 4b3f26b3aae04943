#pragma once
// RavikDriver: the driver object handed to the host framework. It owns the
// io threads, the unit registry (and through it the units' sessions and the
// publishing side) and the unit server, and applies configurations one at a
// time.

#include <memory>
#include <mutex>

#include "host/config/config.h"
#include "host/contracts.h"
#include "services/cluster/cluster.h"
#include "services/cluster_local.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/session/unit_registry.h"

namespace services {

class RavikDriver final : public driver::Driver {
 public:
  // What the driver decides for its units, from the process configuration
  // unless given.
  struct Settings {
    size_t ioThreads = 0;  // 0: IoThreads' default
    modbus::LinkPolicy link;
    UnitServerSettings server;
    UnitPortGuards guards;
    std::string serviceId;
    // What a later start request does to the logged-in units.
    driver::Reconfigure reconfigure = driver::Reconfigure::Close;
    // Several instances behind one address; off unless cluster.enable.
    cluster::Settings cluster;
    mq::Config mq;  // the broker the cluster's control connection goes to
  };
  static Settings settingsFromConfig();

  explicit RavikDriver(Settings settings = settingsFromConfig());
  ~RavikDriver() override;

  // With cluster.enable: joins the cluster on the broker, before the unit
  // port opens. Fails when the cluster cannot be joined (another live
  // instance of this name, the broker away); off: nothing happens.
  common::Status JoinCluster();
  // The cluster joined; none with the cluster off.
  cluster::Cluster* Cluster() const { return cluster_.get(); }

  common::Result<driver::Value> BatchRun(const common::Context& ctx, driver::App& app,
                                         const entity::BatchCommand& cmd) override;
  common::Result<driver::Value> Debug(const common::Context& ctx, driver::App& app, const std::string& data) override;
  common::Result<driver::Value> HttpProxy(const common::Context& ctx, driver::App& app, const std::string& type,
                                          const driver::Headers& headers, const std::string& body) override;
  common::Result<driver::Value> Run(const common::Context& ctx, driver::App& app, const entity::Command& cmd) override;
  common::Result<std::string> Schema(const common::Context& ctx, driver::App& app) override;
  common::Status Start(const common::Context& ctx, driver::App& app, const std::string& config) override;
  common::Status Stop(const common::Context& ctx, driver::App& app) override;
  common::Result<driver::Value> WriteTag(const common::Context& ctx, driver::App& app,
                                         const entity::Command& cmd) override;

  // Parses the document and builds the device groups; the caller holds the
  // configuration lock.
  common::Status HandleConfig(const common::Context& ctx, driver::App& app, const std::string& config);
  // A later start: poll jobs removed, unit connections closed, then
  // HandleConfig; where the units are kept, the new document applied to
  // the units as they are, and a document that does not parse changes
  // nothing. The caller holds the configuration lock.
  common::Status Reload(const common::Context& ctx, driver::App& app, const std::string& config);

  // The configuration document in force (old or new, never half of one),
  // without its tag lists.
  std::shared_ptr<const models::Config> Config() const { return Registry->snapshot()->Document; }

 private:
  IoThreads io_;

 public:
  const std::shared_ptr<UnitRegistry> Registry;
  UnitServer Server;

 private:
  // HandleConfig's parsing and building; `keepUnits`: the sessions stay
  // and take the new snapshot, and a document that does not parse leaves
  // everything as it was.
  common::Status applyConfig(const common::Context& ctx, driver::App& app, const std::string& config,
                             bool keepUnits);

  // A command for a phone held by another instance: its answer there,
  // unchanged. None: carried out here.
  std::optional<common::Result<driver::Value>> forwarded(const common::Context& ctx, const entity::Command& cmd);

  const driver::Reconfigure reconfigure_;
  const cluster::Settings clusterSettings_;
  const mq::Config mq_;
  ClusterLocal clusterLocal_{*Registry};
  std::unique_ptr<cluster::Cluster> cluster_;
  std::mutex configMu_;  // configurations are applied one at a time
  bool FirstStart = true;
  uint64_t documentsApplied_ = 0;  // under configMu_
};

std::shared_ptr<RavikDriver> NewRavikDriver();

}  // namespace services
