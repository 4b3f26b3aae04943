/*
 * Turns a command value into register bytes in two stages: the value is first rendered as text,
 * then that text is parsed again by the family and width of the target data type. Because numbers
 * and their string forms meet in the text, both go through the same parsers and range checks.
 * Integers and floats are laid out big-endian and then rearranged into the type's layout, while
 * strings, hex and BCD give their bytes directly. A failure in the second stage is reworded with
 * the value and the type's write name; an unsupported value kind or an unknown type name fails
 * with its own message.
 */
#include "services/codec/encode.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "common/gofmt.h"
#include "common/strconv.h"
#include "services/codec/data_types.h"

namespace services {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- value -> text -------------------------------------------------------

struct ToText {
  common::Result<std::string> operator()(double v) const { return gofmt::formatFloat(v, 'f', -1, 64); }
  common::Result<std::string> operator()(float v) const { return gofmt::formatFloat(v, 'f', -1, 32); }
  // bool is an integral type too and would fit the template below; the non-template overload wins
  // on an equal match, so the text is a word and not a digit.
  common::Result<std::string> operator()(bool v) const { return std::string(v ? "true" : "false"); }
  common::Result<std::string> operator()(const std::string& v) const { return v; }
  template <class T>
  requires std::is_integral_v<T> common::Result<std::string>
  operator()(T v) const {
    // Widening by signedness keeps the value intact: an int8_t of -1 prints as -1, and a uint64_t
    // above the int64_t maximum does not turn negative.
    return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
  }
  // The kinds from here on have no text to parse, so they fail before the data type is looked up.
  common::Result<std::string> operator()(const std::monostate&) const { return unsupported("<nil>"); }
  common::Result<std::string> operator()(const entity::Bytes&) const { return unsupported("[]uint8"); }
  common::Result<std::string> operator()(const entity::List&) const { return unsupported("[]interface {}"); }
  common::Result<std::string> operator()(const entity::Dict&) const { return unsupported("map[string]interface {}"); }
  common::Result<std::string> operator()(const entity::Ref&) const { return unsupported("*interface {}"); }
  static common::Result<std::string> unsupported(const char* typeName) {
    return common::fail(fmt::format("写入命令,值转换,无相应的数据类型: {}", typeName));
  }
};

std::string runeText(uint32_t r) {
  // Go's %#U: U+0067 'g', with the character only when it is printable.
  std::string out = fmt::format("U+{:04X}", r);
  // The callers pass single bytes, so r stays at or below 0xFF and wider characters need no rule.
  // The soft hyphen 0xAD is left out as not printable.
  const bool printable = (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r <= 0xFF && r != 0xAD);
  if (printable) {
    std::string ch;
    if (r < 0x80) {
      ch.push_back(static_cast<char>(r));
    } else {
      // Two-byte UTF-8 is enough up to 0xFF: 0xE9 becomes C3 A9.
      ch.push_back(static_cast<char>(0xC0 | (r >> 6)));
      ch.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
    out += " '" + ch + "'";
  }
  return out;
}

// Failure is negative because 0 is a valid digit value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text gives empty bytes without a failure.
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
  // A bad last character is reported ahead of the odd length: "12g" fails on the g, "123" on its
  // length.
  if (s.size() % 2 == 1) {
    if (hexValue(s.back()) < 0)
      return common::fail(fmt::format("encoding/hex: invalid byte: {}", runeText(static_cast<uint8_t>(s.back()))));
    return common::fail("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- byte layouts --------------------------------------------------------

Bytes bigEndian(uint64_t v, int size) {
  // Filled from the last byte backwards, low byte first. A negative number arrives sign-extended
  // to 64 bits, so -2 gives FF FE at size 2 and FF FF FF FE at size 4.
  Bytes out(static_cast<size_t>(size));
  for (int i = size - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return out;
}

// From the big-endian bytes to the type's layout.
Bytes arrange(Bytes be, Layout layout) {
  const size_t n = be.size();
  // The bytes 11 22 33 44 stay as they are for BE, and become 44 33 22 11 for LE, 33 44 11 22 for
  // BEswapped and 22 11 44 33 for LEswapped. The swapped layouts move whole 16-bit words, so they
  // need an even byte count.
  switch (layout) {
    case Layout::BE:
      return be;
    case Layout::LE:
      return Bytes(be.rbegin(), be.rend());
    case Layout::BEswapped: {
      Bytes out;
      for (size_t w = n; w >= 2; w -= 2) {
        out.push_back(be[w - 2]);
        out.push_back(be[w - 1]);
      }
      return out;
    }
    case Layout::LEswapped: {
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

// Only WithCause keeps the parser's text and wraps the cause; the other two name just the value
// and the target type.
common::Error encodeFailure(const DataType& t, const std::string& valueText, const common::Error& cause) {
  switch (t.writeFailure) {
    case WriteFailure::Plain:
      return common::Error(fmt::format("modbus:写入类型转换失败:{}到{}", valueText, t.writeName));
    case WriteFailure::PlainNoModbus:
      return common::Error(fmt::format("写入类型转换失败:{}到{}", valueText, t.writeName));
    case WriteFailure::WithCause:
      break;
  }
  return common::Error::wrap(fmt::format("modbus:写入类型转换失败:{}到{}:{}", valueText, t.writeName, cause.text()),
                             cause);
}

common::Result<Bytes> encodeText(const DataType& t, const std::string& text) {
  // t.bits limits the number that is accepted, slotBits the bytes that are produced. Where the
  // slot is wider, Int fills it with the sign and Uint with zeros.
  const int size = t.slotBits / 8;
  switch (t.family) {
    case Family::String:
      return Bytes(text.begin(), text.end());
    case Family::Hex:
      return decodeHex(text);
    case Family::Bcd:
      return Str2Bcd2byte(text);
    case Family::Boolean: {
      auto b = strconv::parseBool(text);
      if (!b) return common::fail(b.error());
      // One byte whatever the slot size is.
      return Bytes{static_cast<uint8_t>(*b ? 1 : 0)};
    }
    case Family::Int: {
      auto v = strconv::parseInt(text, t.bits);
      if (!v) return common::fail(v.error());
      return arrange(bigEndian(static_cast<uint64_t>(*v), size), t.layout);
    }
    case Family::Uint: {
      auto v = strconv::parseUint(text, t.bits);
      if (!v) return common::fail(v.error());
      return arrange(bigEndian(*v, size), t.layout);
    }
    case Family::Float: {
      auto v = strconv::parseFloat(text, t.bits, strconv::kGoForms);
      if (!v) return common::fail(v.error());
      // The parser's result is narrowed before its bits are taken: 1.5 gives 3FC00000 at 32 bits
      // and 3FF8000000000000 at 64.
      const uint64_t raw = t.bits == 32 ? std::bit_cast<uint32_t>(static_cast<float>(*v)) : std::bit_cast<uint64_t>(*v);
      return arrange(bigEndian(raw, size), t.layout);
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
    // A sequence cut short at the end of the text must not make the view reach past it.
    len = std::min(len, text.size() - i);
    chars.emplace_back(text.data() + i, len);
    i += len;
  }
  // Padding in front keeps the number's value and makes the count even, which the pair loop below
  // relies on for chars[i + 1].
  if (chars.size() % 2 == 1) chars.insert(chars.begin(), "0");
  Bytes out;
  out.reserve(chars.size() / 2);
  for (size_t i = 0; i < chars.size(); i += 2) {
    uint8_t pair[2];
    for (int k = 0; k < 2; ++k) {
      std::string_view ch = chars[i + k];
      // Signs, spaces and multi-byte characters fail here, so "-5" is refused.
      if (ch.size() != 1 || ch[0] < '0' || ch[0] > '9') return common::fail(strconv::syntaxError("Atoi", ch));
      pair[k] = static_cast<uint8_t>(ch[0] - '0');
    }
    out.push_back(static_cast<uint8_t>(pair[0] << 4 | pair[1]));
  }
  return out;
}

common::Result<Bytes> writeTypeConvertFromString(const std::string& dataType, const entity::Any& value) {
  auto text = std::visit(ToText{}, value.storage());
  if (!text) return common::fail(text.error());
  const DataType* type = findDataType(dataType);
  if (!type) return common::fail(fmt::format("writeTypeConvertFromString无相应类型:{}", dataType));
  auto bytes = encodeText(*type, *text);
  // The message shows the value as it was given, not the intermediate text.
  if (!bytes) return common::fail(encodeFailure(*type, entity::formatV(value), bytes.error()));
  return bytes;
}

}  // namespace services
