// Warnings, warning recoveries and device-log lines on the queue.
#include <ctime>

#include <fmt/format.h>

#include "common/json/write.h"
#include "common/localtime.h"
#include "common/thread_lease.h"
#include "host/app/app.h"
#include "host/entity/entity.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

namespace {

// The line's local time as a JSON string, made once a second per thread.
void appendLocalTimeText(std::string& out) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  if (const std::time_t now = std::time(nullptr); now != second) {
    text.clear();
    jsonw::appendJsonString(text, common::formatLocalTime(now, "%Y-%m-%d %H:%M:%S"));
    second = now;
  }
  out += text;
}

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

// {"message":…,"time":…}: the member order is fixed, so it is written by hand.
constexpr std::string_view kMessageHead = "{\"message\":";

void Application::publishLogLine(const mq::TopicParams& topic, const Value& message) {
  std::string out(kMessageHead);
  if (!jsonw::append(out, message)) {  // best effort: an unencodable message is dropped
    metrics::Metrics::get().logLinesFailed.Increment();
    return;
  }
  publishLogPayload(topic, out);
}

void Application::publishLogJson(const mq::TopicParams& topic, std::string_view jsonText) {
  // A line is written into a buffer its thread reuses: success lines of
  // some kilobytes go out for every point.
  common::ThreadLease<std::string> out;
  out->assign(kMessageHead);
  out->append(jsonText);
  publishLogPayload(topic, *out);
}

void Application::publishLogPayload(const mq::TopicParams& topic, std::string& out) {
  out += ",\"time\":";
  appendLocalTimeText(out);
  out += "}";
  // Nothing waits for the broker here: the caller (a publishing lane of
  // the poll path, a command) learns nothing from the outcome anyway.
  connector_.mq->PublishAsync(topic, out, [](common::Status published) {
    auto& figures = metrics::Metrics::get();
    (published ? figures.logLinesPublished : figures.logLinesFailed).Increment();
  });
}

namespace {

// A device-log line's topic, logs/<project>/<level>/<table>/<device>, built
// in a buffer the calling thread reuses (every point has its success line)
// and handed to `publish`.
template <class Publish>
void withDeviceLogTopic(const std::string& project, std::string_view level, const std::string& tableId,
                        const std::string& deviceId, Publish&& publish) {
  common::ThreadLease<mq::TopicParams> topic;
  mq::assign(*topic, {"logs", project, level, tableId, deviceId});
  publish(*topic);
}

}  // namespace

void Application::LogDebug(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  withDeviceLogTopic(cfg_.Project, "debug", tableId, deviceId, [&](const auto& t) { publishLogLine(t, msg); });
}
void Application::LogInfo(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  withDeviceLogTopic(cfg_.Project, "info", tableId, deviceId, [&](const auto& t) { publishLogLine(t, msg); });
}
void Application::LogInfoJson(const std::string& tableId, const std::string& deviceId, std::string_view jsonText) {
  withDeviceLogTopic(cfg_.Project, "info", tableId, deviceId, [&](const auto& t) { publishLogJson(t, jsonText); });
}
void Application::LogWarn(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  withDeviceLogTopic(cfg_.Project, "warn", tableId, deviceId, [&](const auto& t) { publishLogLine(t, msg); });
}
void Application::LogError(const std::string& tableId, const std::string& deviceId, const Value& msg) {
  withDeviceLogTopic(cfg_.Project, "error", tableId, deviceId, [&](const auto& t) { publishLogLine(t, msg); });
}

// The kept topic may come back in a connector's own form (MQTT's joined
// topic, Kafka's topic and key): joined, every form reads
// data/<project>/<table>/<device>. A topic of another shape (an id with a
// "/" in it) is left to the process log, which names the topic already.
void Application::ReportRefusedKeptPoint(const mq::TopicParams& topic, std::string_view payload,
                                         const common::Error& why) {
  const std::vector<std::string> parts = mq::splitN(mq::join(topic, "/"), "/", -1);
  if (parts.size() != 4 || parts[0] != "data") return;
  LogError(parts[2], parts[3], fmt::format("数据:{}存入时序库错误:{}", payload, why.text()));
}

}  // namespace driver
