#pragma once
// From a device's read result to the published point.

#include "common/error.h"
#include "host/entity/any.h"

namespace services {

// The elements of a list value, in order; anything else fails with
// "接口转接口数组失败".
common::Result<entity::List> ToSlice(const entity::Any& value);

// True for the data types whose decoded value is published as it is rather
// than as the first element of a list ("Boolean", "HEX", "String", "BCD"
// and the 64-bit integers, which decode to one value).
bool publishedWhole(const std::string& dataType);

}  // namespace services
