/*
 * Calls that return a Status give back a default-constructed one, log calls drop their arguments,
 * and no state is kept, so one object can serve a test without any setup or order of calls.
 * Start() is the exception, as it ends the process.
 */
#pragma once
// An App that does nothing and succeeds at everything: for tests of a part
// that needs an App to exist, or that overrides the one call it looks at.

#include <cstdlib>
#include <memory>
#include <string>

#include "host/contracts.h"

namespace testsupport {

class NullApp : public driver::App {
 public:
  // The output value is left untouched: after the successful status the caller still holds
  // whatever it passed in, not a device.
  common::Status FindDevice(const common::Context&, const std::string&, const std::string&,
                            driver::Value&) override {
    return {};
  }
  std::string GetProjectId() const override { return "p1"; }
  void LogDebug(const std::string&, const std::string&, const driver::Value&) override {}
  void LogError(const std::string&, const std::string&, const driver::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const driver::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const driver::Value&) override {}
  common::Status RunLog(const common::Context&, const entity::Log&) override { return {}; }
  // The signature forbids returning, so a test that gets here by mistake dies with SIGABRT instead
  // of going on.
  [[noreturn]] void Start(std::shared_ptr<driver::Driver>) override { std::abort(); }
  common::Status UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                 const driver::Value&) override {
    return {};
  }
  common::Status WriteEvent(const common::Context&, const entity::Event&) override { return {}; }
  common::Status WritePoints(const common::Context&, const entity::Point&) override { return {}; }
  common::Status WriteWarning(const common::Context&, const entity::Warn&) override { return {}; }
  common::Status WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                      const entity::WarnRecovery&) override {
    return {};
  }
};

}  // namespace testsupport
