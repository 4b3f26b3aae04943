// sendTopicValue: a device's read result becomes one point for the App's
// point writer. The point is built on the io thread; writing it (which
// waits for the broker) and the reports of its outcome happen on the
// publishing side.
#include "services/poll/publish.h"

#include <chrono>

#include "common/govalue.h"
#include "host/entity/entity.h"
#include "services/codec/data_types.h"
#include "services/client.h"
#include "services/unit_log_tap.h"

namespace services {

common::Result<entity::List> ToSlice(const entity::Any& value) {
  if (const auto* list = value.get<entity::List>()) return *list;
  if (const auto* bytes = value.get<entity::Bytes>()) {
    entity::List out;
    out.reserve(bytes->size());
    for (uint8_t b : *bytes) out.emplace_back(b);
    return out;
  }
  return common::fail("接口转接口数组失败");
}

bool publishedWhole(const std::string& dataType) {
  const DataType* type = findDataType(dataType);
  return type && type->readable && type->readsWhole();
}

namespace {

// The reports of one point's publication.
void reportWritten(driver::App& app, const common::Context& ctx, const entity::Point& point,
                   const common::Status& written) {
  const std::string& table = point.Table;
  const std::string& id = point.ID;
  if (!written) {
    const std::string& text = written.error().text();
    app.LogError(table, id, fmt::format("数据:{}存入时序库错误:{}", gofmt::plusV(point), text));
    // What the poll run records for a failed publication, now that it is
    // known; under the polled device's table, which the point leaves empty.
    const std::string deviceTable = logger::FromTableContext(ctx);
    logger::WithContext(ctx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", deviceTable, id, text);
    app.LogError(deviceTable, id, "读取结果发送消息队列失败:" + text);
    return;
  }
  app.LogInfo(table, id, fmt::format("读取并发送消息成功:files={}", gofmt::plusV(point)));
}

}  // namespace

common::Status Client::sendTopicValue(const common::Context& ctx, DeviceReading* record, const std::string& phone) {
  if (!record) return common::fail("sendTopicValue失败,device为空");
  auto& readings = record->Tags;
  if (readings.empty()) return common::fail("sendTopicValue失败,device.DeviceConfig.Tags长度为零");
  auto point = std::make_shared<entity::Point>();
  point->ID = record->Id;  // the table stays empty: the writer looks the device up
  point->Fields.reserve(readings.size());
  for (auto& [tag, value] : readings) {
    if (publishedWhole(tag->DataType)) {
      point->Fields.push_back({tag->Tag, std::move(value)});
      continue;
    }
    entity::Any first;
    if (auto* list = value.get<entity::List>(); list && !list->empty()) {
      first = std::move(list->front());
    } else if (auto* bytes = value.get<entity::Bytes>(); bytes && !bytes->empty()) {
      first = entity::Any(bytes->front());
    } else if (!list && !bytes) {  // neither a list nor bytes: what ToSlice refuses
      models::Tag read = *tag;
      read.Value = std::move(value);
      report(phone, [id = record->Id, message = fmt::format("Tag:{},值转换失败", gofmt::plusV(read))](
                        driver::App& app) { app.LogError("", id, message); });
      continue;
    } else {
      report(phone, [id = record->Id](driver::App& app) { app.LogError("", id, "Tag值数组长度为0:[]"); });
      continue;
    }
    point->Fields.push_back({tag->Tag, std::move(first)});
  }
  point->UnixTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();

  // The point is written without waiting for the broker; its outcome comes
  // back on the connector's thread and is reported from the unit's lane,
  // so the connector's thread does no formatting.
  std::shared_ptr<UnitStats> unit = unitStats(phone);
  if (unit) unit->setLastPoint(point);
  report(phone, [this, ctx, point, phone, unit](driver::App& app) {
    // The outcome is reported to the real App; the tap given to this call
    // lives only as long as the call.
    driver::App* real = Dg();
    if (!real) return;
    app.WritePointsAsync(ctx, *point, [this, real, ctx, point, phone, unit](common::Status written) {
      reporter_.post(phone, [real, ctx, point, unit, written = std::move(written)] {
        if (!unit) return reportWritten(*real, ctx, *point, written);
        UnitLogTap tap(*real, *unit);
        reportWritten(tap, ctx, *point, written);
      });
    });
  });
  return {};
}

}  // namespace services
