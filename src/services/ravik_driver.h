#pragma once
// RavikDriver: the driver object handed to the host framework. It owns the
// driver's shared state (Client: the io_context and its threads, the unit
// registry, the device groups, the scheduler) and applies configurations
// one at a time.

#include <memory>
#include <mutex>

#include "host/contracts.h"
#include "services/client.h"

namespace services {

class RavikDriver final : public driver::Driver {
 public:
  RavikDriver();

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
  // HandleConfig. The caller holds the configuration lock.
  common::Status Reload(const common::Context& ctx, driver::App& app, const std::string& config);

  // The configuration document in force (old or new, never half of one).
  std::shared_ptr<const models::Config> Config() const { return Client->snapshot()->Document; }

  const std::shared_ptr<services::Client> Client;

 private:
  std::mutex configMu_;  // configurations are applied one at a time
  bool FirstStart = true;
};

std::shared_ptr<RavikDriver> NewRavikDriver();

}  // namespace services
