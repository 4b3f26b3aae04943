#pragma once
// Write value encoding: a command value becomes the exact bytes of its
// register layout (width, signedness, byte and word order, BCD).

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/entity/any.h"

namespace services {

// The bytes for `value` written as `dataType`; their count is the size.
common::Result<std::vector<uint8_t>> writeTypeConvertFromString(const std::string& dataType, const entity::Any& value);

// Decimal digits packed two to a byte, first digit high ("123" -> 01 23).
common::Result<std::vector<uint8_t>> Str2Bcd2byte(const std::string& text);

}  // namespace services
