#pragma once
// entity::Any — a dynamic value: what a driver hands over as the value of a
// data point, and what free-form members of the configuration hold. It keeps
// the exact kind (integer width and signedness, float32 or float64), because
// the value conversions and the published text depend on it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/bind.h"

namespace entity {

class Any;
using List = std::vector<Any>;
using Dict = std::map<std::string, Any>;
using Bytes = std::vector<uint8_t>;
// A reference to another value (one level is followed by GetValueByType).
using Ref = std::shared_ptr<const Any>;

class Any {
 public:
  using Storage = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
                               float, double, bool, std::string, Bytes, List, Dict, Ref>;

  Any() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any> && std::is_constructible_v<Storage, T>) Any(T&& v)
      : v_(std::forward<T>(v)) {}
  Any(const char* s) : v_(std::string(s)) {}

  // Absent: no value at all (JSON null).
  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  const Storage& storage() const { return v_; }

  bool operator==(const Any& o) const;

 private:
  Storage v_;
};

// JSON values as the platform reads them: numbers become doubles, null
// becomes absent.
Any fromJson(const nlohmann::json& j);
Any fromJson(const nlohmann::ordered_json& j);
// Fails on a number JSON cannot carry (NaN, infinities).
common::Result<nlohmann::json> toJson(const Any& v);

// The default text form ("%v"): [1 2], map[a:1], <nil>, 0.1, true.
std::string formatV(const Any& v);

// The same form inside whole records printed by gofmt::plusV / valueV.
inline void appendGoValue(std::string& out, const Any& v, bool) { out += formatV(v); }

}  // namespace entity

namespace jsonb {

template <>
struct Codec<entity::Any> {
  static std::string typeName() { return "interface {}"; }
  template <class J>
  static bool read(const J& j, entity::Any& out, ReadCtx&) {
    out = entity::fromJson(j);
    return true;
  }
  static bool write(std::string& out, const entity::Any& v, WriteCtx& c);
};

}  // namespace jsonb
