// Warnings, warning recoveries and device-log lines on the queue.
#include "common/json/write.h"
#include "common/localtime.h"
#include "host/app/app.h"
#include "host/entity/entity.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

namespace {

std::string rfc3339Seconds(const std::optional<entity::Timestamp>& t) {
  return (t ? *t : entity::Timestamp::now()).formatRFC3339();
}

}  // namespace

common::Status Application::publishWithTimeout(const mq::TopicParams& topic, const std::string& payload) {
  auto [ctx, cancel] = common::Context::background().withTimeout(cfg_.MQ.Timeout);
  auto result = connector_.mq->Publish(ctx, topic, payload);
  cancel();
  return result;
}

common::Status Application::WriteWarning(const common::Context&, const entity::Warn& warn) {
  auto table = ResolveTable(deviceTables_.get(), warn.TableId, warn.TableDataId);
  if (!table) return std::unexpected(table.error());
  if (warn.TableDataId.empty()) return common::fail("设备id为空");
  if (table->empty()) return common::fail("表id为空");

  entity::WarnSend send;
  send.ID = warn.ID;
  send.Table.ID = *table;
  send.TableData.ID = warn.TableDataId;
  send.Level = warn.Level;
  send.Ruleid = warn.Ruleid;
  send.Fields = warn.Fields;
  send.WarningType = warn.WarningType;
  send.Processed = warn.Processed;
  send.Time = rfc3339Seconds(warn.Time);
  send.Alert = warn.Alert;
  send.Status = warn.Status;
  send.Handle = warn.Handle;
  send.Desc = warn.Desc;
  auto json = jsonb::encode(send);
  if (!json) return std::unexpected(json.error());
  return publishWithTimeout({"warningStorage", cfg_.Project, *table, warn.TableDataId}, *json);
}

common::Status Application::WriteWarningRecovery(const common::Context&, const std::string& tableId,
                                                 const std::string& deviceId, const entity::WarnRecovery& recovery) {
  if (tableId.empty()) return common::fail("表id为空");
  if (deviceId.empty()) return common::fail("设备id为空");
  if (recovery.ID.empty()) return common::fail("报警id为空");
  entity::WarnRecoverySend send;
  send.ID = recovery.ID;
  send.Data.Time = rfc3339Seconds(recovery.Data.Time);
  send.Data.Fields = recovery.Data.Fields;
  auto json = jsonb::encode(send);
  if (!json) return std::unexpected(json.error());
  return publishWithTimeout({"warningUpdate", cfg_.Project, tableId, deviceId}, *json);
}

void Application::Log(const std::string& topic, const Value& message) { publishLogLine({"logs", topic}, message); }

void Application::publishLogLine(const mq::TopicParams& topic, const Value& message) {
  // {"message":…,"time":…}: the member order is fixed, so it is written by hand.
  std::string out = "{\"message\":";
  auto& figures = metrics::Metrics::get();
  if (!jsonw::append(out, message)) {  // best effort: an unencodable message is dropped
    figures.logLinesFailed.Increment();
    return;
  }
  out += ",\"time\":";
  jsonw::appendJsonString(out, common::formatLocalNow("%Y-%m-%d %H:%M:%S"));
  out += "}";
  // Nothing waits for the broker here: the caller (a publishing lane of
  // the poll path, a command) learns nothing from the outcome anyway.
  connector_.mq->PublishAsync(topic, std::move(out), [](common::Status published) {
    auto& figures = metrics::Metrics::get();
    (published ? figures.logLinesPublished : figures.logLinesFailed).Increment();
  });
}

void Application::LogDebug(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  publishLogLine({"logs", cfg_.Project, "debug", tableId, deviceId}, msg);
}
void Application::LogInfo(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  publishLogLine({"logs", cfg_.Project, "info", tableId, deviceId}, msg);
}
void Application::LogWarn(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  publishLogLine({"logs", cfg_.Project, "warn", tableId, deviceId}, msg);
}
void Application::LogError(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  publishLogLine({"logs", cfg_.Project, "error", tableId, deviceId}, msg);
}

}  // namespace driver
