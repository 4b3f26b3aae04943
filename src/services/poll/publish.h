#pragma once
// From a device's read result to the point handed to the App's writer.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "host/entity/entity.h"
#include "services/poll/read_plan.h"

namespace services {

// True for the data types whose decoded value is published as it is rather
// than as the first element of a list ("Boolean", "HEX", "String", "BCD"
// and the 64-bit integers, which decode to one value).
bool publishedWhole(const std::string& dataType);

// The point of one device's readings (sendTopicValue): one field per tag,
// the value as decoded for the whole-value types and the first element of
// the list otherwise; the values are moved out of the readings. A tag whose
// value has no first element is left out and its device-log text handed to
// `skipped`. The point's table stays empty: the writer looks the device up.
// Fails when there is nothing to publish.
common::Result<std::shared_ptr<entity::Point>> pointOf(DeviceReading& reading,
                                                       const std::function<void(std::string)>& skipped);

}  // namespace services
