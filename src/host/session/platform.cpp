// The platform calls a driver may make through the App: record an event,
// look up a device record, record a command log entry, update a table record.
// They go over the stub of the current connection with the caller's context;
// nothing is retried or queued.

#include <map>

#include <fmt/format.h>

#include "common/json/bind.h"
#include "host/entity/platform.h"
#include "host/session/manager_session.h"
#include "host/session/grpc_context.h"

namespace driver {

namespace {

const char* kClosing = "grpc: the client connection is closing";

// `status` false is a failure whose text is exactly the answer's info.
common::Status interpret(const Response& resp) {
  if (!resp.status()) return common::fail(resp.info());
  return {};
}

template <class Call>
common::Result<Response> unary(const std::shared_ptr<DriverService::Stub>& cli, const common::Context& ctx, Call call) {
  if (!cli) return common::fail(kClosing);
  grpc::ClientContext gctx;
  applyContext(ctx, gctx);
  Response resp;
  grpc::Status status = call(*cli, &gctx, &resp);
  if (!status.ok()) return common::fail(statusError(status));
  return resp;
}

// Decodes a JSON answer the way records are read: any JSON value, numbers as
// doubles; empty input is a decoder error like any other.
common::Status decodeValue(const std::string& text, Value& target) {
  auto doc = jsonb::parse(text);
  if (!doc) return std::unexpected(doc.error());
  target = jsonb::toDynamic(*doc);
  return {};
}

}  // namespace

common::Status ManagerSession::WriteEvent(const common::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return common::fail("表、设备或事件ID为空");
  auto doc = jsonb::encode(event);
  if (!doc) return std::unexpected(doc.error());
  Request req;
  req.set_project(settings_.project);
  req.set_data(*doc);
  auto resp = unary(stub(), ctx, [&](Stub& s, grpc::ClientContext* c, Response* r) { return s.Event(c, req, r); });
  if (!resp) return std::unexpected(resp.error());
  return interpret(*resp);
}

common::Status ManagerSession::FindDevice(const common::Context& ctx, const std::string& tableId,
                                          const std::string& deviceId, Value& target) {
  if (deviceId.empty()) return common::fail("设备ID为空");
  TableDataRequest req;
  req.set_projectid(settings_.project);
  req.set_service(settings_.serviceId);
  req.set_driverid(settings_.driverId);
  req.set_tableid(tableId);
  req.set_tabledataid(deviceId);
  auto resp =
      unary(stub(), ctx, [&](Stub& s, grpc::ClientContext* c, Response* r) { return s.FindTableData(c, req, r); });
  if (!resp) return std::unexpected(resp.error());
  if (!resp->status()) return common::fail(resp->info());
  if (auto st = decodeValue(resp->result(), target); !st)
    return common::fail(fmt::format("解析请求结果错误: {}", st.error().text()));
  return {};
}

common::Status ManagerSession::RunLog(const common::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return common::fail("流水号为空");
  auto doc = jsonb::encode(log);
  if (!doc) return std::unexpected(doc.error());
  Request req;
  req.set_project(settings_.project);
  req.set_data(*doc);
  auto resp = unary(stub(), ctx, [&](Stub& s, grpc::ClientContext* c, Response* r) { return s.CommandLog(c, req, r); });
  if (!resp) return std::unexpected(resp.error());
  return interpret(*resp);
}

common::Status ManagerSession::UpdateTableData(const common::Context& ctx, const std::string& tableId,
                                               const std::string& id, const std::map<std::string, Value>& data,
                                               Value& target) {
  if (tableId.empty() || id.empty()) return common::fail("表或记录id为空");
  entity::TableData record;
  record.TableID = tableId;
  record.ID = id;
  record.Data = Value::object();
  for (const auto& [k, v] : data) record.Data[k] = v;
  auto doc = jsonb::encode(record);
  if (!doc) return std::unexpected(doc.error());
  Request req;
  req.set_project(settings_.project);
  req.set_data(*doc);
  auto resp =
      unary(stub(), ctx, [&](Stub& s, grpc::ClientContext* c, Response* r) { return s.UpdateTableData(c, req, r); });
  if (!resp) return std::unexpected(resp.error());
  if (!resp->status()) return common::fail(resp->info());
  if (target.is_object()) {
    // A dictionary target takes only a JSON object (or null, which leaves it
    // as it is); an answer of another shape is the decoder's failure, not a
    // success with the target silently replaced.
    std::map<std::string, Value> fields;
    if (auto st = jsonb::decode(resp->result(), fields); !st) return st;
    for (auto& [k, v] : fields) target[k] = std::move(v);
    return {};
  }
  return decodeValue(resp->result(), target);
}

}  // namespace driver
