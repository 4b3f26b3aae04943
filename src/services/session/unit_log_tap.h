#pragma once
// An App that passes everything on to the real one and keeps the
// device-log lines written through it in the unit's figures, so the
// operations console can show a unit's last lines. Made on the publishing
// side, around one piece of reporting work of that unit.

#include <cstdlib>

#include "host/contracts.h"
#include "services/session/unit_stats.h"

namespace services {

class UnitLogTap : public driver::App {
 public:
  UnitLogTap(driver::App& inner, UnitStats& unit) : inner_(inner), unit_(unit) {}

  common::Status FindDevice(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                            driver::Value& target) override {
    return inner_.FindDevice(ctx, tableId, deviceId, target);
  }
  std::string GetProjectId() const override { return inner_.GetProjectId(); }
  void LogDebug(const std::string& t, const std::string& d, const driver::Value& m) override {
    keep("debug", t, d, m);
    inner_.LogDebug(t, d, m);
  }
  void LogError(const std::string& t, const std::string& d, const driver::Value& m) override {
    keep("error", t, d, m);
    inner_.LogError(t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const driver::Value& m) override {
    keep("info", t, d, m);
    inner_.LogInfo(t, d, m);
  }
  void LogInfoJson(const std::string& t, const std::string& d, std::string_view jsonText) override {
    // The console shows the line as it reads (bytes that are not UTF-8
    // already stand as U+FFFD there, as they would on the page).
    if (UnitStats::keepsConsoleDetail())
      unit_.logLine(
          {std::chrono::system_clock::now(), "info", t, d, driver::Value::parse(jsonText).get<std::string>()});
    inner_.LogInfoJson(t, d, jsonText);
  }
  void LogWarn(const std::string& t, const std::string& d, const driver::Value& m) override {
    keep("warn", t, d, m);
    inner_.LogWarn(t, d, m);
  }
  common::Status RunLog(const common::Context& ctx, const entity::Log& log) override { return inner_.RunLog(ctx, log); }
  [[noreturn]] void Start(std::shared_ptr<driver::Driver> driver) override {
    inner_.Start(std::move(driver));
    std::abort();  // not reached: the call through the contract is not known not to return
  }
  common::Status UpdateTableData(const common::Context& ctx, const std::string& tableId, const std::string& id,
                                 const driver::Value& data) override {
    return inner_.UpdateTableData(ctx, tableId, id, data);
  }
  common::Status WriteEvent(const common::Context& ctx, const entity::Event& event) override {
    return inner_.WriteEvent(ctx, event);
  }
  common::Status WritePoints(const common::Context& ctx, const entity::Point& point) override {
    return inner_.WritePoints(ctx, point);
  }
  void WritePointsAsync(const common::Context& ctx, const entity::Point& point,
                        std::function<void(common::Status)> done) override {
    inner_.WritePointsAsync(ctx, point, std::move(done));
  }
  void WritePlannedPointAsync(const common::Context& ctx, const driver::PointPlan& plan,
                              std::span<const driver::PointValue> values, int64_t unixMs, driver::PointScratch& scratch,
                              driver::WriteDone done) override {
    inner_.WritePlannedPointAsync(ctx, plan, values, unixMs, scratch, std::move(done));
  }
  common::Status WriteWarning(const common::Context& ctx, const entity::Warn& warn) override {
    return inner_.WriteWarning(ctx, warn);
  }
  common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& tableId,
                                      const std::string& deviceId, const entity::WarnRecovery& recovery) override {
    return inner_.WriteWarningRecovery(ctx, tableId, deviceId, recovery);
  }
  bool WritesWithoutWaiting() const override { return inner_.WritesWithoutWaiting(); }

 private:
  void keep(const char* level, const std::string& table, const std::string& device, const driver::Value& message) {
    if (!UnitStats::keepsConsoleDetail()) return;
    std::string text = message.is_string() ? message.get<std::string>()
                                           : message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    unit_.logLine({std::chrono::system_clock::now(), level, table, device, std::move(text)});
  }

  driver::App& inner_;
  UnitStats& unit_;
};

}  // namespace services
