#pragma once
// The two stages every numeric reading passes before it is published:
// Value turns the raw reading into the engineering value (scaling, rounding,
// factor) and Range decides whether that value is valid and what is
// published instead when it is not. Both compute on exact decimals; the
// settings' floats are taken by their shortest decimal text.

#include <optional>
#include <string>

#include "common/decimal.h"
#include "host/entity/tag.h"

namespace tagvalue {

struct RangeResult {
  std::optional<double> value;       // published under the data point's name
  std::optional<double> invalidRaw;  // published under name + "__invalid"
  std::string invalidType;           // published under name + "__invalid__type" when not empty
  bool save = false;                 // the new value becomes the previous value
  bool operator==(const RangeResult&) const = default;
};

common::Decimal Value(const entity::Tag& tag, const common::Decimal& raw);

// `previous` is the last saved value of the same data point, if any.
RangeResult Range(const std::optional<entity::Range>& range, const std::optional<common::Decimal>& previous,
                  const common::Decimal& value);

}  // namespace tagvalue
