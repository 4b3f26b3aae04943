#pragma once
// A moment with the zone offset it was taken in, as warnings carry it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/bind.h"

namespace entity {

struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  int32_t offsetSeconds = 0;  // east of UTC

  static Timestamp now();  // in the process's local zone
  static Timestamp fromUnix(std::chrono::sys_time<std::chrono::nanoseconds> t, int32_t offsetSeconds);
  // RFC 3339, fraction optional: 2024-03-07T14:05:09+08:00, ...09.5Z
  static common::Result<Timestamp> parse(std::string_view text);

  // Whole seconds: 2024-03-07T14:05:09+08:00 (Z for UTC).
  std::string formatRFC3339() const;
  // With the fraction, trailing zeros dropped: the JSON form.
  std::string formatRFC3339Nano() const;

  bool operator==(const Timestamp&) const = default;
};

}  // namespace entity

namespace jsonb {

template <>
struct Codec<entity::Timestamp> {
  static std::string typeName() { return "time.Time"; }
  template <class J>
  static bool read(const J& j, entity::Timestamp& out, ReadCtx& c) {
    if (j.is_null()) return true;
    if (!j.is_string()) return c.typeError(kindOf(j, false), typeName());
    auto t = entity::Timestamp::parse(j.template get_ref<const std::string&>());
    if (!t) return c.fail(t.error());
    out = *t;
    return true;
  }
  static bool write(std::string& out, const entity::Timestamp& v, WriteCtx&) {
    jsonw::appendJsonString(out, v.formatRFC3339Nano());
    return true;
  }
};

}  // namespace jsonb
