#pragma once
// The application object: implements the App contract over the queue
// connector and the driver-manager session, and runs the process.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/app/device_tables.h"
#include "host/pointplan/plan_shapes.h"
#include "host/pointplan/value_cache.h"
#include "host/config/config.h"
#include "host/contracts.h"
#include "mq/mq.h"

namespace driver {

class ManagerSession;  // the driver-manager session

class Application final : public App {
 public:
  Application(mq::Connector connector, const Config& cfg);
  ~Application() override;

  common::Status FindDevice(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                            Value& target) override;
  std::string GetProjectId() const override;
  void LogDebug(const std::string& tableId, const std::string& deviceId, const Value& msg) override;
  void LogError(const std::string& tableId, const std::string& deviceId, const Value& msg) override;
  void LogInfo(const std::string& tableId, const std::string& deviceId, const Value& msg) override;
  void LogInfoJson(const std::string& tableId, const std::string& deviceId, std::string_view jsonText) override;
  void LogWarn(const std::string& tableId, const std::string& deviceId, const Value& msg) override;
  common::Status RunLog(const common::Context& ctx, const entity::Log& log) override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  common::Status UpdateTableData(const common::Context& ctx, const std::string& tableId, const std::string& id,
                                 const Value& data) override;
  common::Status WriteEvent(const common::Context& ctx, const entity::Event& event) override;
  common::Status WritePoints(const common::Context& ctx, const entity::Point& point) override;
  void WritePointsAsync(const common::Context& ctx, const entity::Point& point,
                        std::function<void(common::Status)> done) override;
  void WritePlannedPointAsync(const common::Context& ctx, const PointPlan& plan, std::span<const PointValue> values,
                              int64_t unixMs, PointScratch& scratch, WriteDone done) override;
  common::Status WriteWarning(const common::Context& ctx, const entity::Warn& warn) override;
  bool WritesWithoutWaiting() const override;
  common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& tableId,
                                      const std::string& deviceId, const entity::WarnRecovery& recovery) override;

  // Device-log line {"message":…,"time":…} on ("logs", topic).
  void Log(const std::string& topic, const Value& message);

  // A point that was kept while the broker was away and that the broker
  // refused when it was sent again: its success line was written when it
  // was kept, so the refusal goes to the device's log now.
  void ReportRefusedKeptPoint(const mq::TopicParams& topic, std::string_view payload, const common::Error& why);

  // The device-to-table caches the writers consult (the session's, once it
  // runs).
  void setDeviceTables(std::shared_ptr<const DeviceTables> tables) { deviceTables_ = std::move(tables); }

 private:
  void startSession(std::shared_ptr<Driver> driver);
  void stopSession();
  // A point as its topic and payload, or why it is not written.
  struct PointMessage {
    mq::TopicParams topic;
    std::string payload;
  };
  common::Result<PointMessage> pointMessage(const common::Context& ctx, const entity::Point& point);
  // Best effort: a message that cannot be encoded or published is dropped.
  void publishLogLine(const mq::TopicParams& topic, const Value& message);
  void publishLogJson(const mq::TopicParams& topic, std::string_view jsonText);
  // Ends the line in `out` with its time and publishes it.
  void publishLogPayload(const mq::TopicParams& topic, std::string& out);
  common::Status publishWithTimeout(const mq::TopicParams& topic, const std::string& payload);

  mq::Connector connector_;
  const Config& cfg_;
  std::shared_ptr<ManagerSession> session_;
  std::shared_ptr<const DeviceTables> deviceTables_;
  ValueCache cacheValue_;  // kept for the whole process
  PlanShapes wholePoints_;  // the plans of the points WritePoints is handed
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread started
// after it, so that Start can wait for them with sigwait. Call first in main.
void BlockStopSignals();

// Loads Cfg from the command line and the environment; on failure prints the
// text on standard error and ends the process with the table's status.
void InitConfig(int argc, char** argv);

// Builds the application from Cfg; aborts the process (status 2) on a missing
// identity setting or when the queue connector cannot be created. The
// program's version and commit make the first record of the process log.
std::shared_ptr<Application> NewApp(std::string_view version, std::string_view commit);

// Serves this process's diagnostics under /debug/pprof/ in a thread of its own.
void StartDiagnostics(const std::string& host, const std::string& port);
// "host:port", with the host in brackets when it is an IPv6 literal.
std::string DiagnosticsAddress(const std::string& host, const std::string& port);

}  // namespace driver
