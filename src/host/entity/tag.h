#pragma once
// A data-point definition and its value-processing settings. Optional
// members are "not set" when the document does not give them, which is not
// the same as zero.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/bind.h"

namespace entity {

// Linear scaling from a raw range to an engineering range.
struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
  bool operator==(const TagValue&) const = default;
};

// The words of Range and RangeCondition; compared exactly, anything else
// means none of them.
namespace words {
inline constexpr std::string_view MethodValid = "valid";
inline constexpr std::string_view MethodInvalid = "invalid";
inline constexpr std::string_view ActiveFixed = "fixed";
inline constexpr std::string_view ActiveLatest = "latest";
inline constexpr std::string_view ActiveDiscard = "discard";
inline constexpr std::string_view ActiveBoundary = "boundary";
inline constexpr std::string_view InvalidActionSave = "save";
inline constexpr std::string_view ModeNumber = "number";
inline constexpr std::string_view ModeDelta = "delta";
inline constexpr std::string_view ModeRate = "rate";
inline constexpr std::string_view ConditionRange = "range";
inline constexpr std::string_view ConditionGreater = "greater";
inline constexpr std::string_view ConditionLess = "less";
}  // namespace words

struct RangeCondition {
  std::string Mode;       // "number", "delta" or "rate"
  std::string Condition;  // "range", "greater" or "less"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;  // the condition the "boundary" action uses
  std::string InvalidType;        // label published with a value it rejects
  bool operator==(const RangeCondition&) const = default;
};

struct Range {
  std::string Method;  // "valid" or "invalid"
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard" or "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
  bool operator==(const Tag&) const = default;
};

inline constexpr auto jsonFields(jsonb::Type<TagValue>) {
  using T = TagValue;
  return jsonb::record("TagValue", jsonb::field("minValue", "MinValue", &T::MinValue),
                       jsonb::field("maxValue", "MaxValue", &T::MaxValue), jsonb::field("minRaw", "MinRaw", &T::MinRaw),
                       jsonb::field("maxRaw", "MaxRaw", &T::MaxRaw));
}

inline constexpr auto jsonFields(jsonb::Type<RangeCondition>) {
  using T = RangeCondition;
  return jsonb::record("RangeCondition", jsonb::field("mode", "Mode", &T::Mode),
                       jsonb::field("condition", "Condition", &T::Condition),
                       jsonb::field("minValue", "MinValue", &T::MinValue),
                       jsonb::field("maxValue", "MaxValue", &T::MaxValue), jsonb::field("value", "Value", &T::Value),
                       jsonb::field("defaultCondition", "DefaultCondition", &T::DefaultCondition),
                       jsonb::field("invalidType", "InvalidType", &T::InvalidType));
}

inline constexpr auto jsonFields(jsonb::Type<Range>) {
  using T = Range;
  return jsonb::record(
      "Range", jsonb::field("method", "Method", &T::Method), jsonb::field("minValue", "MinValue", &T::MinValue),
      jsonb::field("maxValue", "MaxValue", &T::MaxValue), jsonb::field("conditions", "Conditions", &T::Conditions),
      jsonb::field("active", "Active", &T::Active), jsonb::field("fixedValue", "FixedValue", &T::FixedValue),
      jsonb::field("invalidAction", "InvalidAction", &T::InvalidAction));
}

inline constexpr auto jsonFields(jsonb::Type<Tag>) {
  using T = Tag;
  return jsonb::record("Tag", jsonb::field("id", "ID", &T::ID), jsonb::field("name", "Name", &T::Name),
                       jsonb::field("tagValue", "TagValue", &T::TagValue), jsonb::field("fixed", "Fixed", &T::Fixed),
                       jsonb::field("mod", "Mod", &T::Mod), jsonb::field("range", "Range", &T::Range));
}

}  // namespace entity
