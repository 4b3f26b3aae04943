#pragma once
// Conversions of a dynamic value into the four field types of the platform
// (string, boolean, integer, float). Each returns a value or an error, never
// both; the failure texts are the platform's own.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "host/entity/any.h"

namespace numberx {

// A platform field type name.
struct FieldType {
  std::string name;
  // The name itself when it is one of the four known names, else "UNKNOWN".
  std::string String() const;
};

inline constexpr std::string_view TypeString = "string";
inline constexpr std::string_view TypeBoolean = "boolean";
inline constexpr std::string_view TypeInteger = "integer";
inline constexpr std::string_view TypeFloat = "float";

// The single-type conversions take a plain value; a reference or a kind
// they do not know fails with the operation's first failure text.
common::Result<std::string> GetString(const entity::Any& v);
common::Result<double> GetFloat(const entity::Any& v);
common::Result<int64_t> GetInt(const entity::Any& v);
// 1 or 0, as an integer.
common::Result<int64_t> GetBool(const entity::Any& v);

// Follows one reference, then converts by `valueType` ("string", "boolean",
// "integer", "float"); any other type keeps strings as they are and turns
// numbers and booleans into float64.
common::Result<entity::Any> GetValueByType(std::string_view valueType, const entity::Any& v);

// Number parsing with the platform's error texts
// ("strconv.ParseFloat: parsing \"x\": invalid syntax"); floats in the
// decimal forms only (strconv::kDecimalForms).
common::Result<double> ParseFloat(std::string_view s);
common::Result<int64_t> ParseInt(std::string_view s);

}  // namespace numberx
