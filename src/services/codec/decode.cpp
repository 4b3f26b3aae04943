#include "services/codec/decode.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "common/gofmt.h"

namespace services {

enum class Order { BE, LE };

// How one data type name is decoded.
struct Decoder {
  enum class Kind { List, Single64, Boolean, Bcd, Hex, String } kind;
  int width = 0;        // element width in bits for counting (rsLen)
  int size = 0;         // bytes per element
  Order order = Order::BE;
  bool swapWords = false;
  // Builds one element from `size` bytes in the layout's byte order.
  entity::Any (*make)(uint64_t raw) = nullptr;
};

using Layout = Decoder;

namespace {

template <class T>
entity::Any asKind(uint64_t raw) {
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<uint32_t>(raw));
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<double>(raw);
  else
    return static_cast<T>(raw);
}

const std::unordered_map<std::string_view, Layout>& layouts() {
  using K = Layout::Kind;
  static const std::unordered_map<std::string_view, Layout> table = {
      {"Int8", {K::List, 8, 1, Order::BE, false, asKind<int8_t>}},
      {"UInt8", {K::List, 8, 1, Order::BE, false, asKind<uint8_t>}},
      {"Int8-16BE", {K::List, 16, 1, Order::BE, false, asKind<int8_t>}},
      {"Int8-16LE", {K::List, 16, 1, Order::BE, false, asKind<int8_t>}},
      {"UInt8-16BE", {K::List, 16, 1, Order::BE, false, asKind<uint8_t>}},
      {"UInt8-16LE", {K::List, 16, 1, Order::BE, false, asKind<uint8_t>}},
      {"Int16BE", {K::List, 16, 2, Order::BE, false, asKind<int16_t>}},
      {"Int16LE", {K::List, 16, 2, Order::LE, false, asKind<int16_t>}},
      {"UInt16BE", {K::List, 16, 2, Order::BE, false, asKind<uint16_t>}},
      {"UInt16LE", {K::List, 16, 2, Order::LE, false, asKind<uint16_t>}},
      {"Int32BE", {K::List, 32, 4, Order::BE, false, asKind<int32_t>}},
      {"Int32LE", {K::List, 32, 4, Order::LE, false, asKind<int32_t>}},
      {"UInt32BE", {K::List, 32, 4, Order::BE, false, asKind<uint32_t>}},
      {"UInt32LE", {K::List, 32, 4, Order::LE, false, asKind<uint32_t>}},
      {"FloatBE", {K::List, 32, 4, Order::BE, false, asKind<float>}},
      {"FloatLE", {K::List, 32, 4, Order::LE, false, asKind<float>}},
      {"Int32BE-", {K::List, 32, 4, Order::BE, true, asKind<int32_t>}},
      {"Int32LE-", {K::List, 32, 4, Order::LE, true, asKind<int32_t>}},
      {"UInt32BE-", {K::List, 32, 4, Order::BE, true, asKind<uint32_t>}},
      {"UInt32LE-", {K::List, 32, 4, Order::LE, true, asKind<uint32_t>}},
      {"FloatBE-", {K::List, 32, 4, Order::BE, true, asKind<float>}},
      {"FloatLE-", {K::List, 32, 4, Order::LE, true, asKind<float>}},
      {"DoubleBE", {K::List, 64, 8, Order::BE, false, asKind<double>}},
      {"DoubleLE", {K::List, 64, 8, Order::LE, false, asKind<double>}},
      {"Int64BE", {K::Single64, 64, 8, Order::BE, false, asKind<int64_t>}},
      {"Int64LE", {K::Single64, 64, 8, Order::LE, false, asKind<int64_t>}},
      {"UInt64BE", {K::Single64, 64, 8, Order::BE, false, asKind<uint64_t>}},
      {"UInt64LE", {K::Single64, 64, 8, Order::LE, false, asKind<uint64_t>}},
      {"Int64BE-", {K::Single64, 64, 8, Order::BE, true, asKind<int64_t>}},
      {"Int64LE-", {K::Single64, 64, 8, Order::LE, true, asKind<int64_t>}},
      {"UInt64BE-", {K::Single64, 64, 8, Order::BE, true, asKind<uint64_t>}},
      {"UInt64LE-", {K::Single64, 64, 8, Order::LE, true, asKind<uint64_t>}},
      {"Boolean", {K::Boolean, 8, 1, Order::BE, false, nullptr}},
      {"BCD", {K::Bcd, 0, 0, Order::BE, false, nullptr}},
      {"HEX", {K::Hex, 0, 0, Order::BE, false, nullptr}},
      {"String", {K::String, 0, 0, Order::BE, false, nullptr}},
  };
  return table;
}

uint64_t readRaw(const uint8_t* p, int size, Order order) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = v << 8 | p[order == Order::BE ? i : size - 1 - i];
  return v;
}

// The failure of reading `need` bytes when only `have` are there.
common::Error shortRead(size_t have) { return common::Error(have == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

int rsLen(int bitNum, int width) {
  if (bitNum <= 0 || width <= 0) return 0;
  return (bitNum + width - 1) / width;
}

common::Result<std::vector<uint8_t>> byteSwap(ByteView data) {
  if (data.empty()) return common::fail("byteSwap,buffer为空");
  std::vector<uint8_t> out;
  out.reserve(data.size() / 4 * 4);
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    out.push_back(data[i + 2]);
    out.push_back(data[i + 3]);
    out.push_back(data[i]);
    out.push_back(data[i + 1]);
  }
  return out;
}

common::Result<std::vector<uint8_t>> byteSwap64(ByteView data) {
  if (data.size() != 8) return common::fail("byteSwap64,buffer为空");
  return std::vector<uint8_t>{data[6], data[7], data[4], data[5], data[2], data[3], data[0], data[1]};
}

common::Result<int64_t> byte2Bcd2Int(ByteView bytes) {
  if (bytes.empty()) return common::fail("bytes转BCD(8421码)转十进制数,字节数组为空");
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    fmt::format_to(std::back_inserter(digits), "{}{}", b >> 4, b & 0x0F);
  }
  // Every character is a digit, so only the range can fail.
  int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (value > (INT64_MAX - d) / 10)
      return common::fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", gofmt::quote(digits)));
    value = value * 10 + d;
  }
  return value;
}

const Decoder* findDecoder(std::string_view dataType) {
  auto found = layouts().find(dataType);
  return found == layouts().end() ? nullptr : &found->second;
}

common::Result<entity::Any> buf2TypeValue(const std::string& dataType, int bitNum, ByteView data) {
  return decodeWith(findDecoder(dataType), bitNum, data);
}

common::Result<entity::Any> decodeWith(const Decoder* decoder, int bitNum, ByteView data) {
  if (!decoder) return common::fail("无相应返回类型");
  const Layout& l = *decoder;
  using K = Layout::Kind;

  switch (l.kind) {
    case K::Bcd: {
      auto v = byte2Bcd2Int(data);
      if (!v) return common::fail(v.error());
      return entity::Any(*v);
    }
    case K::Hex:
      return entity::Any(gofmt::hexLower(data));
    case K::String:
      return entity::Any(std::string(data.begin(), data.end()));
    case K::Boolean: {
      const size_t n = static_cast<size_t>(rsLen(bitNum, 8));
      // Without a byte to look at there is no value to give.
      if (n == 0 || data.size() < n) return common::fail(shortRead(data.size()));
      return entity::Any(static_cast<int64_t>(data[0] != 0 ? 1 : 0));
    }
    case K::Single64: {
      std::vector<uint8_t> swapped;
      if (l.swapWords) {
        auto s = byteSwap64(data);
        if (!s) return common::fail(s.error());
        swapped = std::move(*s);
        data = swapped;
      }
      if (data.size() < 8) return common::fail(shortRead(data.size()));
      return l.make(readRaw(data.data(), 8, l.order));
    }
    case K::List: {
      std::vector<uint8_t> swapped;
      if (l.swapWords) {
        auto s = byteSwap(data);
        if (!s) return common::fail(s.error());
        swapped = std::move(*s);
        data = swapped;
      }
      const size_t count = static_cast<size_t>(rsLen(bitNum, l.width));
      if (data.size() < count * static_cast<size_t>(l.size)) return common::fail(shortRead(data.size()));
      entity::List list;
      list.reserve(count);
      for (size_t i = 0; i < count; ++i) list.push_back(l.make(readRaw(data.data() + i * l.size, l.size, l.order)));
      return entity::Any(std::move(list));
    }
  }
  return common::fail("无相应返回类型");
}

}  // namespace services
