#pragma once
// RavikDriver: the driver object handed to the host framework.

#include <memory>
#include <mutex>

#include "host/contracts.h"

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

 private:
  std::mutex configMu_;  // configurations are applied one at a time
  bool firstStart_ = true;
};

std::shared_ptr<RavikDriver> NewRavikDriver();

}  // namespace services
