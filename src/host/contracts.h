#pragma once
// The two contracts between the host framework and a driver: `Driver` is
// implemented by the driver and called by the framework, `App` is implemented
// by the framework and called by the driver. Operations keep their slot order.

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/inline_function.h"

namespace entity {
struct BatchCommand;
struct Command;
struct Event;
struct Log;
struct Point;
struct Warn;
struct WarnRecovery;
}  // namespace entity

namespace driver {

// How a point's write ended. Kept inside the queue's own report of the
// publish, so it has room for a few words only (a pointer to the poll's
// job, say) and allocates nothing.
using WriteDone = common::InlineFunction<void(common::Status), 40>;

class App;
class PointPlan;
struct PointScratch;
struct PointValue;

// A dynamic value: what an operation answers (encoded as JSON into the reply).
using Value = nlohmann::json;
using Headers = std::map<std::string, std::vector<std::string>>;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual common::Result<Value> BatchRun(const common::Context& ctx, App& app, const entity::BatchCommand& cmd) = 0;
  virtual common::Result<Value> Debug(const common::Context& ctx, App& app, const std::string& data) = 0;
  virtual common::Result<Value> HttpProxy(const common::Context& ctx, App& app, const std::string& type,
                                          const Headers& headers, const std::string& body) = 0;
  virtual common::Result<Value> Run(const common::Context& ctx, App& app, const entity::Command& cmd) = 0;
  virtual common::Result<std::string> Schema(const common::Context& ctx, App& app) = 0;
  // The start document exactly as received.
  virtual common::Status Start(const common::Context& ctx, App& app, const std::string& config) = 0;
  virtual common::Status Stop(const common::Context& ctx, App& app) = 0;
  virtual common::Result<Value> WriteTag(const common::Context& ctx, App& app, const entity::Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Decodes the device record into `target`.
  virtual common::Status FindDevice(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                                    Value& target) = 0;
  virtual std::string GetProjectId() const = 0;
  virtual void LogDebug(const std::string& tableId, const std::string& deviceId, const Value& msg) = 0;
  virtual void LogError(const std::string& tableId, const std::string& deviceId, const Value& msg) = 0;
  virtual void LogInfo(const std::string& tableId, const std::string& deviceId, const Value& msg) = 0;
  virtual void LogWarn(const std::string& tableId, const std::string& deviceId, const Value& msg) = 0;
  // LogInfo of a text the caller has already written as a JSON string
  // (quotes included), held in a reused buffer: the same line, without a
  // Value of it or escaping it again.
  virtual void LogInfoJson(const std::string& tableId, const std::string& deviceId, std::string_view jsonText) {
    LogInfo(tableId, deviceId, Value::parse(jsonText));
  }
  virtual common::Status RunLog(const common::Context& ctx, const entity::Log& log) = 0;
  // Runs the process with `driver` until a stop signal; ends the process.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  virtual common::Status UpdateTableData(const common::Context& ctx, const std::string& tableId, const std::string& id,
                                         const Value& data) = 0;
  virtual common::Status WriteEvent(const common::Context& ctx, const entity::Event& event) = 0;
  virtual common::Status WritePoints(const common::Context& ctx, const entity::Point& point) = 0;
  // WritePoints without waiting for the broker: `done` gets what
  // WritePoints would have returned, exactly once, possibly on the queue
  // connector's own thread, so it must not block. This default writes and
  // then calls `done`.
  virtual void WritePointsAsync(const common::Context& ctx, const entity::Point& point,
                                std::function<void(common::Status)> done) {
    done(WritePoints(ctx, point));
  }
  // WritePointsAsync for a point compiled once per configuration
  // (host/pointplan/point_plan.h), given one poll's values in the plan's order:
  // the same message as for plan.toPoint(values, unixMs), written without
  // building the point. `scratch` is used during the call only. An App
  // that does not override this writes nothing and says so.
  virtual void WritePlannedPointAsync(const common::Context& ctx, const PointPlan& plan,
                                      std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch,
                                      WriteDone done) {
    (void)ctx, (void)plan, (void)values, (void)unixMs, (void)scratch;
    done(common::fail("不支持按编译计划写数据点"));
  }
  virtual common::Status WriteWarning(const common::Context& ctx, const entity::Warn& warn) = 0;
  virtual common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& tableId,
                                              const std::string& deviceId, const entity::WarnRecovery& recovery) = 0;
  // True when the asynchronous writes and the Log calls never wait, for the
  // broker or for a file: they may then be called on a thread that must not
  // block (an io thread), and a write's `done` may log and write again
  // where it runs.
  virtual bool WritesWithoutWaiting() const { return false; }
};

}  // namespace driver
