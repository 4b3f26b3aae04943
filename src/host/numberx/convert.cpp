/*
 * Turns a dynamic value into a string, float, integer or boolean by visiting the Any and picking a
 * branch for each stored type at compile time. GetValueByType is the general entry: it follows a
 * reference, hands the plain value to one of the four single-type functions and packs the result
 * into an Any again. Text goes through ParseFloat or ParseInt, whose errors are wrapped with the
 * value and the target type. No state is kept between calls.
 */
#include "host/numberx/convert.h"

#include <cmath>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/strconv.h"

namespace numberx {

namespace {

// These texts are the whole error for a stored type with no conversion, such as an empty value, a
// byte array or a reference.
const char kNotString[] = "不能转字符串,数据类型未知或错误";
const char kNotFloat[] = "不能转浮点数,数据类型未知或错误";
const char kNotInt[] = "不能转整型,数据类型未知或错误";
const char kNotBool[] = "不能转布尔类型,数据类型未知或错误";
const char kNotSupported[] =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

template <class T>
constexpr bool isSigned = std::is_integral_v<T>&& std::is_signed_v<T>;
// The type traits count bool as an unsigned integer. It is excluded here so that it can't slip
// into a number branch and has to be handled by name.
template <class T>
constexpr bool isUnsigned = std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Puts the cause's text into the message and also passes the cause itself to wrap.
common::Error convertError(std::string_view value, std::string_view type, const common::Error& cause) {
  return common::Error::wrap(fmt::format("转换值 {} 到 {} 错误,{}", value, type, cause.text()), cause);
}

}  // namespace

std::string FieldType::String() const {
  if (name == TypeString || name == TypeBoolean || name == TypeInteger || name == TypeFloat) return name;
  return "UNKNOWN";
}

common::Result<double> ParseFloat(std::string_view s) { return strconv::parseFloat(s, 64, strconv::kDecimalForms); }

common::Result<int64_t> ParseInt(std::string_view s) { return strconv::parseInt(s); }

common::Result<std::string> GetString(const entity::Any& v) {
  return std::visit(
      [](const auto& x) -> common::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        // Float and double each pass their own width. Widening a float 0.1 to double first would
        // bring in the digits 0.10000000149011612. Booleans become "1" and "0", not "true" and
        // "false".
        if constexpr (std::is_same_v<T, std::string>)
          return x;
        else if constexpr (std::is_same_v<T, bool>)
          return std::string(x ? "1" : "0");
        else if constexpr (std::is_same_v<T, float>)
          return gofmt::formatFloat(x, 'f', -1, 32);
        else if constexpr (std::is_same_v<T, double>)
          return gofmt::formatFloat(x, 'f', -1, 64);
        else if constexpr (isSigned<T> || isUnsigned<T>)
          return std::to_string(x);
        else
          return common::fail(kNotString);
      },
      v.storage());
}

common::Result<double> GetFloat(const entity::Any& v) {
  return std::visit(
      [](const auto& x) -> common::Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto f = ParseFloat(x);
          if (!f) return common::fail(convertError(x, TypeFloat, f.error()));
          return *f;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_floating_point_v<T> || isSigned<T> || isUnsigned<T>) {
          // Integers beyond 2^53 are rounded to the nearest double: 9007199254740993 becomes
          // 9007199254740992.
          return static_cast<double>(x);
        } else {
          return common::fail(kNotFloat);
        }
      },
      v.storage());
}

common::Result<int64_t> GetInt(const entity::Any& v) {
  return std::visit(
      [](const auto& x) -> common::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Text is read directly as an integer, with no detour through a double that would round
          // large values.
          auto i = ParseInt(x);
          if (!i) return common::fail(convertError(x, TypeInteger, i.error()));
          return *i;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_floating_point_v<T>) {
          // Truncated toward zero; a value without an integer form is an
          // error rather than an arbitrary number.
          double d = std::trunc(static_cast<double>(x));
          // Both limits are exact doubles. -2^63 fits and is accepted; 2^63 does not, and it is
          // also what the largest int64 rounds to, hence >= on that side. The test has to come
          // before the cast, which is undefined for values out of range. A reading of -3.9 has
          // already become -3 here.
          if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            // The error shows the value as it came in, before truncation.
            std::string text = gofmt::floatV(x, std::is_same_v<T, float> ? 32 : 64);
            return common::fail(
                common::Error(fmt::format("转换值 {} 到 {} 错误,{}", text, TypeInteger, "value out of range")));
          }
          return static_cast<int64_t>(d);
        } else if constexpr (isSigned<T>) {
          return static_cast<int64_t>(x);
        } else if constexpr (isUnsigned<T>) {
          // All 64 bits kept: the largest uint64 reads as -1.
          return static_cast<int64_t>(static_cast<uint64_t>(x));
        } else {
          return common::fail(kNotInt);
        }
      },
      v.storage());
}

common::Result<int64_t> GetBool(const entity::Any& v) {
  return std::visit(
      [](const auto& x) -> common::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Only these two exact spellings count as words. Other text must parse as a number: "2"
          // gives 1 and "0.0" gives 0.
          if (x == "true") return 1;
          if (x == "false") return 0;
          auto f = ParseFloat(x);
          if (!f) {
            return common::fail(common::Error::wrap(
                fmt::format("转换值 {} 解析浮点到 {} 错误,{}", x, TypeBoolean, f.error().text()), f.error()));
          }
          // The conditional binds looser than ||, so both tests decide between 1 and 0.
          return *f != 0 || std::isnan(*f) ? 1 : 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_floating_point_v<T> || isSigned<T> || isUnsigned<T>) {
          return x != 0 ? 1 : 0;  // NaN != 0 holds, so NaN gives 1
        } else {
          return common::fail(kNotBool);
        }
      },
      v.storage());
}

common::Result<entity::Any> GetValueByType(std::string_view valueType, const entity::Any& in) {
  const entity::Any* v = &in;
  // Only one level is followed: a reference to another reference ends in a failure text below. v
  // points into the referenced value, which `in` must keep alive for the length of the call.
  if (const auto* ref = in.get<entity::Ref>()) {
    if (!*ref) return common::fail(kNotSupported);
    v = ref->get();
  }
  // Lifts a typed result into an Any and passes errors on unchanged. A "boolean" therefore comes
  // back as the integer 1 or 0, not as a bool.
  auto wrap = [](auto r) -> common::Result<entity::Any> {
    if (!r) return std::unexpected(r.error());
    return entity::Any(*r);
  };
  if (valueType == TypeString) return wrap(GetString(*v));
  if (valueType == TypeBoolean) return wrap(GetBool(*v));
  if (valueType == TypeInteger) return wrap(GetInt(*v));
  if (valueType == TypeFloat) return wrap(GetFloat(*v));
  // Reached for a type name outside the four. An integer 5 comes back as the double 5, while "5"
  // stays text.
  return std::visit(
      [&](const auto& x) -> common::Result<entity::Any> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>)
          return entity::Any(x);
        else if constexpr (std::is_same_v<T, bool> || std::is_floating_point_v<T> || isSigned<T> || isUnsigned<T>)
          return wrap(GetFloat(*v));
        else
          return common::fail(kNotSupported);
      },
      v->storage());
}

}  // namespace numberx
