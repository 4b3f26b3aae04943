// Write value encoding: any data type name with any value, given as text or
// as a number of any kind a command may carry. The bytes must have the size
// of the type's register layout.
//
// Input: a kind selector, the type name up to a NUL byte, then the value
// (text, or the bytes of the number).

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/entity/any.h"
#include "input.h"
#include "services/codec/encode.h"

namespace {

// Bytes the encoding of each fixed-width type must produce.
const std::unordered_map<std::string_view, size_t>& widths() {
  static const std::unordered_map<std::string_view, size_t> table = {
      {"Int8", 1},      {"UInt8", 1},    {"Int8-16BE", 2}, {"Int8-16LE", 2}, {"UInt8-16BE", 2}, {"UInt8-16LE", 2},
      {"Int16BE", 2},   {"Int16LE", 2},  {"UInt16BE", 2},  {"UInt16LE", 2},  {"Int32BE", 4},    {"UInt32BE", 4},
      {"FloatBE", 4},   {"Int32LE", 4},  {"UInt32LE", 4},  {"FloatLE", 4},   {"Int32BE-", 4},   {"UInt32BE-", 4},
      {"FloatBE-", 4},  {"Int32LE-", 4}, {"UInt32LE-", 4}, {"FloatLE-", 4},  {"Int64BE", 8},    {"UInt64BE", 8},
      {"DoubleBE", 8},  {"Int64LE", 8},  {"UInt64LE", 8},  {"DoubleLE", 8},  {"Int64BE-", 8},   {"UInt64BE-", 8},
      {"DoubleBE-", 8}, {"Int64LE-", 8}, {"UInt64LE-", 8}, {"DoubleLE-", 8}, {"Boolean", 1},
  };
  return table;
}

template <class T>
T pick(fuzz::Input& in) {
  T v{};
  auto b = in.take(sizeof(T));
  std::memcpy(&v, b.data(), b.size());
  return v;
}

entity::Any value(uint8_t kind, fuzz::Input& in) {
  switch (kind % 16) {
    case 0:
      return pick<int8_t>(in);
    case 1:
      return pick<int16_t>(in);
    case 2:
      return pick<int32_t>(in);
    case 3:
      return pick<int64_t>(in);
    case 4:
      return pick<uint8_t>(in);
    case 5:
      return pick<uint16_t>(in);
    case 6:
      return pick<uint32_t>(in);
    case 7:
      return pick<uint64_t>(in);
    case 8:
      return pick<float>(in);
    case 9:
      return pick<double>(in);
    case 10:
      return (pick<uint8_t>(in) & 1) != 0;
    case 11:
      return entity::Any();
    case 12: {
      auto r = in.rest();
      return entity::Bytes(r.begin(), r.end());
    }
    case 13:
      return entity::List{entity::Any(std::string(in.restText()))};
    default:
      return std::string(in.restText());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.u8();
  const std::string type = in.text();
  const entity::Any v = value(kind, in);

  auto bytes = services::writeTypeConvertFromString(type, v);
  if (bytes) {
    if (auto w = widths().find(type); w != widths().end()) FUZZ_CHECK(bytes->size() == w->second);
  } else {
    FUZZ_CHECK(!bytes.error().text().empty());
  }
  if (const auto* s = v.get<std::string>()) {
    auto bcd = services::Str2Bcd2byte(*s);
    if (bcd) FUZZ_CHECK(bcd->size() == (s->size() + 1) / 2);
  }
  return 0;
}
