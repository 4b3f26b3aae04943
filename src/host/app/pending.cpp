// Operations whose modules are still being built; each answers with a clear
// failure until its module lands.
#include "host/app/app.h"

namespace driver {

namespace {
common::Status notYet(const char* what) { return common::fail(std::string(what) + ": not available in this build"); }
}  // namespace

void Application::startSession(std::shared_ptr<Driver>) {}
void Application::stopSession() {}

common::Status Application::FindDevice(const common::Context&, const std::string&, const std::string&, Value&) {
  return notYet("FindDevice");
}
common::Status Application::RunLog(const common::Context&, const entity::Log&) { return notYet("RunLog"); }
common::Status Application::UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                            const Value&) {
  return notYet("UpdateTableData");
}
common::Status Application::WriteEvent(const common::Context&, const entity::Event&) { return notYet("WriteEvent"); }
common::Status Application::WritePoints(const common::Context&, const entity::Point&) { return notYet("WritePoints"); }
common::Status Application::WriteWarning(const common::Context&, const entity::Warn&) { return notYet("WriteWarning"); }
common::Status Application::WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                                 const entity::WarnRecovery&) {
  return notYet("WriteWarningRecovery");
}
void Application::LogDebug(const std::string&, const std::string&, const Value&) {}
void Application::LogError(const std::string&, const std::string&, const Value&) {}
void Application::LogInfo(const std::string&, const std::string&, const Value&) {}
void Application::LogWarn(const std::string&, const std::string&, const Value&) {}

}  // namespace driver
