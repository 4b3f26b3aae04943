// The application's side of the driver-manager session: starting and
// stopping it, and the platform calls that go through it.
#include "host/app/app.h"
#include "host/entity/entity.h"
#include "host/session/manager_session.h"

namespace driver {

namespace {

// The session's device-to-table caches, as the writers see them.
class SessionTables final : public DeviceTables {
 public:
  // Shares ownership, so whoever still holds the tables can query them even if the application has
  // let go of the session.
  explicit SessionTables(std::shared_ptr<ManagerSession> session) : session_(std::move(session)) {}
  std::optional<std::string> tableOf(const std::string& deviceId) const override {
    return session_->tableOfDevice(deviceId);
  }
  size_t tableCount(const std::string& deviceId) const override { return session_->tableCountOfDevice(deviceId); }

 private:
  std::shared_ptr<ManagerSession> session_;
};

common::Status noSession() { return common::fail("驱动管理会话未启动"); }

}  // namespace

// The order matters: the tables are in place before the session starts, so work set off by start()
// can already resolve a device's table. The session refers back to this application, which must
// outlive it.
void Application::startSession(std::shared_ptr<Driver> driver) {
  session_ = std::make_shared<ManagerSession>(*this, std::move(driver));
  setDeviceTables(std::make_shared<SessionTables>(session_));
  session_->start();
}

// Does nothing before a start. session_ is kept afterwards, so later calls still reach the stopped
// session instead of failing with noSession().
void Application::stopSession() {
  if (session_) session_->Stop();
}

common::Status Application::FindDevice(const common::Context& ctx, const std::string& tableId,
                                       const std::string& deviceId, Value& target) {
  if (!session_) return noSession();
  return session_->FindDevice(ctx, tableId, deviceId, target);
}

common::Status Application::RunLog(const common::Context& ctx, const entity::Log& log) {
  if (!session_) return noSession();
  return session_->RunLog(ctx, log);
}

common::Status Application::UpdateTableData(const common::Context& ctx, const std::string& tableId,
                                            const std::string& id, const Value& data) {
  if (!session_) return noSession();
  // Only top-level members are split: {"a":1,"b":{"c":2}} gives a and b, with b whole. Data that
  // is not an object gives an empty map, and the session is still called.
  std::map<std::string, Value> fields;
  if (data.is_object())
    for (const auto& [k, v] : data.items()) fields.emplace(k, v);
  Value ignored = Value::object();  // the caller learns success or failure only
  return session_->UpdateTableData(ctx, tableId, id, fields, ignored);
}

common::Status Application::WriteEvent(const common::Context& ctx, const entity::Event& event) {
  if (!session_) return noSession();
  return session_->WriteEvent(ctx, event);
}

}  // namespace driver
