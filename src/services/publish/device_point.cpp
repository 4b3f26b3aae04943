/*
 * Gathers one device's readings into values in plan order: begin() resets the job, take() runs per
 * reading, and valuesReady() must come last, once texts_ has stopped growing.
 */
#include "services/publish/device_point.h"

#include "services/publish/published_value.h"

namespace services {

void DevicePoint::begin(const driver::PointPlan* compiled) {
  plan = compiled;
  readingCount = 0;
  texts_.clear();
  textsAt_.clear();
  lines.clear();
  if (plan) values.assign(plan->size(), driver::PointValue::missing());
}

void DevicePoint::take(const TagReading& r, uint32_t place, bool whole) {
  ++readingCount;
  std::optional<driver::PointValue> value = publishedValue(r, whole);
  if (!value) return lines.push_back({"", leftOutText(r)});
  using Kind = driver::PointValue::Kind;
  if (value->kind == Kind::Text || value->kind == Kind::Bytes) {
    // Keeps offsets, not views, because a later append may move the buffer: "ab" then "cde" start
    // at 0 and 2.
    textsAt_.push_back({place, static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(value->text.size())});
    texts_.append(value->text);
  }
  values[place] = *value;
}

void DevicePoint::valuesReady() {
  for (const auto& at : textsAt_) values[at.place].text = std::string_view(texts_).substr(at.offset, at.size);
}

}  // namespace services
