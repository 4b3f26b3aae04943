#pragma once
// Which value of a tag's reading a point publishes, and the device-log
// text of a reading it leaves out.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "host/entity/entity.h"
#include "host/pointplan/point_plan.h"
#include "services/poll/read_plan.h"

namespace services {

// True for the data types whose decoded value is published as it is rather
// than as the first element of a list ("Boolean", "HEX", "String", "BCD"
// and the 64-bit integers, which decode to one value).
bool publishedWhole(const std::string& dataType);

// The value a reading publishes, viewing the reading: the decoded value
// when its type publishes it `whole` (or it is already the list's first
// element), else the first element of its list; none when the point
// leaves it out (no first element, or a kind the point cannot carry,
// which no data type decodes to).
std::optional<driver::PointValue> publishedValue(const TagReading& r, bool whole);

// The device-log text of a reading the point leaves out.
std::string leftOutText(const TagReading& r);

// The point of one device's readings (sendTopicValue) as the general
// writer takes it: one field per tag, by the same rules; the values are
// moved out of the readings. A tag left out has its device-log text handed
// to `skipped`. The point's table stays empty: the writer looks the device
// up. Fails when there is nothing to publish.
common::Result<std::shared_ptr<entity::Point>> pointOf(DeviceReading& reading,
                                                       const std::function<void(std::string)>& skipped);

}  // namespace services
