/*
 * Turns one device's decoded readings into a point with a field per publishable tag. pointOf moves
 * each value out of the reading, so the reading cannot be published twice. Tags without a usable
 * value go to the skipped callback, and if that happens to all of them the point is still
 * returned, with no fields.
 */
#include "services/poll/publish.h"

#include <chrono>

#include <fmt/format.h>

#include "common/govalue.h"
#include "services/codec/data_types.h"

namespace services {

bool publishedWhole(const std::string& dataType) {
  const DataType* type = findDataType(dataType);
  return type && type->readable && type->readsWhole();
}

common::Result<std::shared_ptr<entity::Point>> pointOf(DeviceReading& reading,
                                                       const std::function<void(std::string)>& skipped) {
  auto& readings = reading.Tags;
  if (readings.empty()) return common::fail("sendTopicValue失败,device.DeviceConfig.Tags长度为零");
  auto point = std::make_shared<entity::Point>();
  point->ID = reading.Id;
  point->Fields.reserve(readings.size());
  for (auto& [tag, value, isFirst] : readings) {
    // isFirst marks a value the decoder has already reduced to its first element, so there is no
    // list to open.
    if (isFirst || publishedWhole(tag->DataType)) {
      point->Fields.push_back({tag->Tag, std::move(value)});
      continue;
    }
    entity::Any first;
    if (auto* list = value.get<entity::List>(); list && !list->empty()) {
      first = std::move(list->front());
    } else if (auto* bytes = value.get<entity::Bytes>(); bytes && !bytes->empty()) {
      first = entity::Any(bytes->front());
    } else if (!list && !bytes) {  // neither a list nor bytes: no elements at all
      models::Tag read = *tag;
      read.Value = std::move(value);
      skipped(fmt::format("Tag:{},值转换失败", gofmt::plusV(read)));
      continue;
    } else {
      skipped("Tag值数组长度为0:[]");
      continue;
    }
    point->Fields.push_back({tag->Tag, std::move(first)});
  }
  // The time is that of building the point, in milliseconds since the epoch, not that of the
  // unit's answers.
  point->UnixTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return point;
}

}  // namespace services
