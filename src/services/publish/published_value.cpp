/*
 * Applies one rule in two forms: a whole-value type publishes its decoded value, any other the
 * first element of its list or byte string. publishedValue() only views the reading, which must
 * therefore outlive the result, while pointOf() moves the values out and leaves the readings
 * spent. Both leave out a reading with no first element, and leftOutText() words the log line for
 * it.
 */
#include "services/publish/published_value.h"

#include <chrono>

#include <fmt/format.h>

#include "common/govalue.h"
#include "services/codec/data_types.h"

namespace services {

// A data type name that is not found yields false, so its value is treated as a list.
bool publishedWhole(const std::string& dataType) {
  const DataType* type = findDataType(dataType);
  return type && type->readable && type->readsWhole();
}

std::optional<driver::PointValue> publishedValue(const TagReading& r, bool whole) {
  if (whole || r.First) return driver::PointValue::view(r.Value);
  if (const auto* list = r.Value.get<entity::List>(); list && !list->empty())
    return driver::PointValue::view(list->front());
  if (const auto* bytes = r.Value.get<entity::Bytes>(); bytes && !bytes->empty())
    return driver::PointValue::ofUint(bytes->front());
  return std::nullopt;
}

std::string leftOutText(const TagReading& r) {
  // The callers come here only after finding no first element, so a list or byte string is empty
  // at this point.
  if (r.Value.get<entity::List>() || r.Value.get<entity::Bytes>()) return "Tag值数组长度为0:[]";
  // Works on a copy, as the planned tag belongs to the shared configuration.
  models::Tag tag = *r.Tag;
  tag.Value = r.Value;
  return fmt::format("Tag:{},值转换失败", gofmt::plusV(tag));
}

common::Result<std::shared_ptr<entity::Point>> pointOf(DeviceReading& reading,
                                                       const std::function<void(std::string)>& skipped) {
  auto& readings = reading.Tags;
  if (readings.empty()) return common::fail("sendTopicValue失败,device.DeviceConfig.Tags长度为零");
  auto point = std::make_shared<entity::Point>();
  point->ID = reading.Id;
  point->Fields.reserve(readings.size());
  for (auto& r : readings) {
    if (r.First || publishedWhole(r.Tag->DataType)) {
      point->Fields.push_back({r.Tag->Tag, std::move(r.Value)});
      continue;
    }
    entity::Any first;
    if (auto* list = r.Value.get<entity::List>(); list && !list->empty()) {
      first = std::move(list->front());
    } else if (auto* bytes = r.Value.get<entity::Bytes>(); bytes && !bytes->empty()) {
      first = entity::Any(bytes->front());
    } else {
      skipped(leftOutText(r));
      continue;
    }
    point->Fields.push_back({r.Tag->Tag, std::move(first)});
  }
  point->UnixTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return point;
}

}  // namespace services
