#include "services/codec/encode.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/gofmt.h"

namespace services {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- value -> text -------------------------------------------------------

struct ToText {
  common::Result<std::string> operator()(double v) const { return gofmt::formatFloat(v, 'f', -1, 64); }
  common::Result<std::string> operator()(float v) const { return gofmt::formatFloat(v, 'f', -1, 32); }
  common::Result<std::string> operator()(bool v) const { return std::string(v ? "true" : "false"); }
  common::Result<std::string> operator()(const std::string& v) const { return v; }
  template <class T>
    requires std::is_integral_v<T>
  common::Result<std::string> operator()(T v) const {
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  }
  common::Result<std::string> operator()(const std::monostate&) const { return unsupported("<nil>"); }
  common::Result<std::string> operator()(const entity::Bytes&) const { return unsupported("[]uint8"); }
  common::Result<std::string> operator()(const entity::List&) const { return unsupported("[]interface {}"); }
  common::Result<std::string> operator()(const entity::Dict&) const {
    return unsupported("map[string]interface {}");
  }
  common::Result<std::string> operator()(const entity::Ref&) const { return unsupported("*interface {}"); }
  static common::Result<std::string> unsupported(const char* typeName) {
    return common::fail(fmt::format("写入命令,值转换,无相应的数据类型: {}", typeName));
  }
};

// ---- text parsing, with the failure texts of Go's strconv ---------------

common::Error syntaxError(const char* fn, std::string_view s) {
  return common::Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, gofmt::quote(s)));
}
common::Error rangeError(const char* fn, std::string_view s) {
  return common::Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, gofmt::quote(s)));
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

common::Result<uint64_t> parseUint(std::string_view s, int bits) {
  if (!allDigits(s)) return common::fail(syntaxError("ParseUint", s));
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return common::fail(rangeError("ParseUint", s));
    v = v * 10 + d;
  }
  return v;
}

common::Result<int64_t> parseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return common::fail(syntaxError("ParseInt", s));
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return common::fail(rangeError("ParseInt", s));
    v = v * 10 + d;
  }
  if (!negative && v > limit - 1) return common::fail(rangeError("ParseInt", s));
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Decimal or hexadecimal (with a binary exponent) floating point, or the
// words inf, infinity and nan; rounded once to the width.
common::Result<double> parseFloat(std::string_view s, int bits) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool sawDigit = false, sawExp = false;
  for (size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool digit = hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    if (digit && !sawExp) {
      sawDigit = true;
    } else if (c == '.' && !sawExp) {
    } else if (!sawExp && (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E'))) {
      sawExp = true;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      if (i + 1 >= body.size()) return common::fail(syntaxError("ParseFloat", s));
    } else if (sawExp && std::isdigit(static_cast<unsigned char>(c))) {
    } else {
      return common::fail(syntaxError("ParseFloat", s));
    }
  }
  if (!sawDigit || (hex && !sawExp) || std::count(body.begin(), body.end(), '.') > 1)
    return common::fail(syntaxError("ParseFloat", s));

  const std::string text(s);
  errno = 0;
  double v;
  if (bits == 32) {
    const float f = std::strtof(text.c_str(), nullptr);
    v = f;
  } else {
    v = std::strtod(text.c_str(), nullptr);
  }
  if (std::isinf(v)) return common::fail(rangeError("ParseFloat", s));
  return v;
}

common::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return common::fail(syntaxError("ParseBool", s));
}

std::string runeText(uint32_t r) {
  // Go's %#U: U+0067 'g', with the character only when it is printable.
  std::string out = fmt::format("U+{:04X}", r);
  const bool printable = (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r <= 0xFF && r != 0xAD);
  if (printable) {
    std::string ch;
    if (r < 0x80) {
      ch.push_back(static_cast<char>(r));
    } else {
      ch.push_back(static_cast<char>(0xC0 | (r >> 6)));
      ch.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
    out += " '" + ch + "'";
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

common::Result<Bytes> decodeHex(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    const int a = hexValue(s[i]), b = hexValue(s[i + 1]);
    if (a < 0) return common::fail(fmt::format("encoding/hex: invalid byte: {}", runeText(static_cast<uint8_t>(s[i]))));
    if (b < 0)
      return common::fail(fmt::format("encoding/hex: invalid byte: {}", runeText(static_cast<uint8_t>(s[i + 1]))));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (s.size() % 2 == 1) {
    if (hexValue(s.back()) < 0)
      return common::fail(fmt::format("encoding/hex: invalid byte: {}", runeText(static_cast<uint8_t>(s.back()))));
    return common::fail("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- byte layouts --------------------------------------------------------

Bytes bigEndian(uint64_t v, int size) {
  Bytes out(static_cast<size_t>(size));
  for (int i = size - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

enum class Arrange { BE, LE, BEswap, LEswap };

// From big-endian A B C D (E F G H): as is, reversed, words reordered, or
// words reordered with each word's bytes exchanged.
Bytes arrange(Bytes be, Arrange a) {
  const size_t n = be.size();
  switch (a) {
    case Arrange::BE:
      return be;
    case Arrange::LE:
      return Bytes(be.rbegin(), be.rend());
    case Arrange::BEswap: {  // word order reversed: C D A B / G H E F C D A B
      Bytes out;
      for (size_t w = n; w >= 2; w -= 2) {
        out.push_back(be[w - 2]);
        out.push_back(be[w - 1]);
      }
      return out;
    }
    case Arrange::LEswap: {  // bytes of each word exchanged: B A D C / B A D C F E H G
      Bytes out;
      for (size_t w = 0; w + 1 < n; w += 2) {
        out.push_back(be[w + 1]);
        out.push_back(be[w]);
      }
      return out;
    }
  }
  return be;
}

enum class Parse { Int, Uint, Float, Bool, String, Hex, Bcd };
enum class Message { Plain, PlainNoModbus, WithCause };

struct Encoding {
  Parse parse;
  int bits;             // parse width
  int size;             // bytes written (for integers widened to 16 bits: 2)
  Arrange arrange;
  Message message;
  const char* name;     // type name in the failure text
};

const std::unordered_map<std::string_view, Encoding>& encodings() {
  using A = Arrange;
  using M = Message;
  using P = Parse;
  static const std::unordered_map<std::string_view, Encoding> table = {
      {"Int8", {P::Int, 8, 1, A::BE, M::Plain, "Int8"}},
      {"UInt8", {P::Uint, 8, 1, A::BE, M::Plain, "UInt8"}},
      {"Int8-16BE", {P::Int, 8, 2, A::BE, M::Plain, "Int16BE"}},
      {"Int8-16LE", {P::Int, 8, 2, A::LE, M::Plain, "Int16LE"}},
      {"UInt8-16BE", {P::Uint, 8, 2, A::BE, M::WithCause, "UInt16BE"}},
      {"UInt8-16LE", {P::Uint, 8, 2, A::LE, M::Plain, "UInt16LE"}},
      {"Int16BE", {P::Int, 16, 2, A::BE, M::Plain, "Int16BE"}},
      {"Int16LE", {P::Int, 16, 2, A::LE, M::Plain, "Int16LE"}},
      {"UInt16BE", {P::Uint, 16, 2, A::BE, M::WithCause, "UInt16BE"}},
      {"UInt16LE", {P::Uint, 16, 2, A::LE, M::Plain, "UInt16LE"}},
      {"Int32BE", {P::Int, 32, 4, A::BE, M::Plain, "Int32BE"}},
      {"UInt32BE", {P::Uint, 32, 4, A::BE, M::Plain, "UInt32BE"}},
      {"FloatBE", {P::Float, 32, 4, A::BE, M::Plain, "FloatBE"}},
      {"Int32LE", {P::Int, 32, 4, A::LE, M::Plain, "Int32LE"}},
      {"UInt32LE", {P::Uint, 32, 4, A::LE, M::Plain, "UInt32LE"}},
      {"FloatLE", {P::Float, 32, 4, A::LE, M::Plain, "FloatLE"}},
      {"Int32BE-", {P::Int, 32, 4, A::BEswap, M::Plain, "Int32BE"}},
      {"UInt32BE-", {P::Uint, 32, 4, A::BEswap, M::Plain, "UInt32BE"}},
      {"FloatBE-", {P::Float, 32, 4, A::BEswap, M::Plain, "FloatBE-"}},
      {"Int32LE-", {P::Int, 32, 4, A::LEswap, M::Plain, "Int32LE"}},
      {"UInt32LE-", {P::Uint, 32, 4, A::LEswap, M::Plain, "UInt32LE"}},
      {"FloatLE-", {P::Float, 32, 4, A::LEswap, M::Plain, "FloatLE-"}},
      {"Int64BE", {P::Int, 64, 8, A::BE, M::PlainNoModbus, "Int64BE"}},
      {"UInt64BE", {P::Uint, 64, 8, A::BE, M::PlainNoModbus, "UInt64BE"}},
      {"DoubleBE", {P::Float, 64, 8, A::BE, M::Plain, "DoubleBE"}},
      {"Int64LE", {P::Int, 64, 8, A::LE, M::PlainNoModbus, "Int64LE"}},
      {"UInt64LE", {P::Uint, 64, 8, A::LE, M::PlainNoModbus, "UInt64LE"}},
      {"DoubleLE", {P::Float, 64, 8, A::LE, M::Plain, "DoubleLE"}},
      {"Int64BE-", {P::Int, 64, 8, A::BEswap, M::PlainNoModbus, "Int64BE"}},
      {"UInt64BE-", {P::Uint, 64, 8, A::BEswap, M::PlainNoModbus, "UInt64BE"}},
      {"DoubleBE-", {P::Float, 64, 8, A::BEswap, M::Plain, "DoubleBE-"}},
      {"Int64LE-", {P::Int, 64, 8, A::LEswap, M::PlainNoModbus, "Int64LE"}},
      {"UInt64LE-", {P::Uint, 64, 8, A::LEswap, M::PlainNoModbus, "UInt64LE"}},
      {"DoubleLE-", {P::Float, 64, 8, A::LEswap, M::Plain, "DoubleLE-"}},
      {"Boolean", {P::Bool, 8, 1, A::BE, M::Plain, "Boolean"}},
      {"String", {P::String, 0, 0, A::BE, M::Plain, "String"}},
      {"HEX", {P::Hex, 0, 0, A::BE, M::WithCause, "HEX"}},
      {"BCD", {P::Bcd, 0, 0, A::BE, M::WithCause, "BCD"}},
  };
  return table;
}

common::Error encodeFailure(const Encoding& e, const std::string& valueText, const common::Error& cause) {
  switch (e.message) {
    case Message::Plain:
      return common::Error(fmt::format("modbus:写入类型转换失败:{}到{}", valueText, e.name));
    case Message::PlainNoModbus:
      return common::Error(fmt::format("写入类型转换失败:{}到{}", valueText, e.name));
    case Message::WithCause:
      break;
  }
  return common::Error::wrap(fmt::format("modbus:写入类型转换失败:{}到{}:{}", valueText, e.name, cause.text()), cause);
}

common::Result<Bytes> encodeText(const Encoding& e, const std::string& text) {
  switch (e.parse) {
    case Parse::String:
      return Bytes(text.begin(), text.end());
    case Parse::Hex:
      return decodeHex(text);
    case Parse::Bcd:
      return Str2Bcd2byte(text);
    case Parse::Bool: {
      auto b = parseBool(text);
      if (!b) return common::fail(b.error());
      return Bytes{static_cast<uint8_t>(*b ? 1 : 0)};
    }
    case Parse::Int: {
      auto v = parseInt(text, e.bits);
      if (!v) return common::fail(v.error());
      return arrange(bigEndian(static_cast<uint64_t>(*v), e.size), e.arrange);
    }
    case Parse::Uint: {
      auto v = parseUint(text, e.bits);
      if (!v) return common::fail(v.error());
      return arrange(bigEndian(*v, e.size), e.arrange);
    }
    case Parse::Float: {
      auto v = parseFloat(text, e.bits);
      if (!v) return common::fail(v.error());
      const uint64_t raw = e.bits == 32 ? std::bit_cast<uint32_t>(static_cast<float>(*v)) : std::bit_cast<uint64_t>(*v);
      return arrange(bigEndian(raw, e.size), e.arrange);
    }
  }
  return common::fail("unreachable");
}

}  // namespace

common::Result<Bytes> Str2Bcd2byte(const std::string& text) {
  if (text.empty()) return common::fail("Str2Bcd2byte传入字符串为空");
  // Characters, not bytes: a multi-byte character is one (bad) digit.
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    len = std::min(len, text.size() - i);
    chars.emplace_back(text.data() + i, len);
    i += len;
  }
  if (chars.size() % 2 == 1) chars.insert(chars.begin(), "0");
  Bytes out;
  out.reserve(chars.size() / 2);
  for (size_t i = 0; i < chars.size(); i += 2) {
    uint8_t pair[2];
    for (int k = 0; k < 2; ++k) {
      std::string_view ch = chars[i + k];
      if (ch.size() != 1 || ch[0] < '0' || ch[0] > '9') return common::fail(syntaxError("Atoi", ch));
      pair[k] = static_cast<uint8_t>(ch[0] - '0');
    }
    out.push_back(static_cast<uint8_t>(pair[0] << 4 | pair[1]));
  }
  return out;
}

common::Result<Bytes> writeTypeConvertFromString(const std::string& dataType, const entity::Any& value) {
  auto text = std::visit(ToText{}, value.storage());
  if (!text) return common::fail(text.error());
  auto found = encodings().find(dataType);
  if (found == encodings().end())
    return common::fail(fmt::format("writeTypeConvertFromString无相应类型:{}", dataType));
  auto bytes = encodeText(found->second, *text);
  if (!bytes) return common::fail(encodeFailure(found->second, entity::formatV(value), bytes.error()));
  return bytes;
}

}  // namespace services
