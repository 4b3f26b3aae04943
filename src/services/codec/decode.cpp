/*
 * Turns the raw bytes of a register read into a value, following the data type's row. Each
 * readable row is worked out once into a Decoder; findDecoder gives it by name, and decodeWith or
 * decodeFirstWith apply it to the bytes. Numbers take up to two steps: word-swapped layouts first
 * have their 16-bit words put back, then each element is read in big- or little-endian order and
 * given its C++ type. Input that is too short is an error, not a partial value.
 */
#include "services/codec/decode.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "common/gofmt.h"
#include "common/strconv.h"
#include "services/codec/data_types.h"

namespace services {

// Byte order left after the words have been swapped back; together with swapWords it covers the
// four layouts.
enum class Order { BE, LE };

using Make = entity::Any (*)(uint64_t raw);

// How one readable data type is decoded, worked out once from its row.
struct Decoder {
  // List gives a list of elements; the other kinds give a single value.
  enum class Kind { List, Single64, Boolean, Bcd, Hex, String } kind;
  int width = 0;  // element width in bits for counting (rsLen)
  int size = 0;   // bytes per element
  Order order = Order::BE;
  bool swapWords = false;
  // Builds one element from `size` bytes in the layout's byte order.
  Make make = nullptr;
};

namespace {

// Gives the raw bits their type. Integers keep the low bits, so 0xFFFE becomes -2 as int16_t and
// 65534 as uint16_t; floating types take over the bit pattern instead of converting the number.
template <class T>
entity::Any asKind(uint64_t raw) {
  if constexpr (std::is_same_v<T, float>)
    return std::bit_cast<float>(static_cast<uint32_t>(raw));
  else if constexpr (std::is_same_v<T, double>)
    return std::bit_cast<double>(raw);
  else
    return static_cast<T>(raw);
}

// The element kind of a width: the signed, unsigned or floating type of it.
template <class Signed, class Unsigned, class Floating = void>
Make makerOf(Family family) {
  if (family == Family::Int) return asKind<Signed>;
  if (family == Family::Uint) return asKind<Unsigned>;
  if constexpr (!std::is_void_v<Floating>)
    if (family == Family::Float) return asKind<Floating>;
  // No floating type was given for the 8- and 16-bit widths, so a Float row of such a width would
  // have no maker.
  return nullptr;
}

Make makerOf(const DataType& t) {
  switch (t.bits) {
    case 8:
      return makerOf<int8_t, uint8_t>(t.family);
    case 16:
      return makerOf<int16_t, uint16_t>(t.family);
    case 32:
      return makerOf<int32_t, uint32_t, float>(t.family);
    case 64:
      return makerOf<int64_t, uint64_t, double>(t.family);
    default:
      return nullptr;
  }
}

Decoder::Kind kindOf(const DataType& t) {
  using K = Decoder::Kind;
  switch (t.family) {
    case Family::Boolean:
      return K::Boolean;
    case Family::Bcd:
      return K::Bcd;
    case Family::Hex:
      return K::Hex;
    case Family::String:
      return K::String;
    default:
      return t.readsWhole() ? K::Single64 : K::List;
  }
}

Decoder decoderOf(const DataType& t) {
  // The four layouts split into two independent steps. For 0x01020304, LEswapped stands as 02 01
  // 04 03; swapping the words gives 04 03 02 01, and reading that as little-endian gives the value
  // back.
  const bool littleEndian = t.layout == Layout::LE || t.layout == Layout::LEswapped;
  const bool swapped = t.layout == Layout::BEswapped || t.layout == Layout::LEswapped;
  Decoder d{kindOf(t), t.slotBits, t.bits / 8, littleEndian ? Order::LE : Order::BE, swapped, nullptr};
  // The other kinds are decoded without a maker, so theirs stays null.
  if (d.kind == Decoder::Kind::List || d.kind == Decoder::Kind::Single64) d.make = makerOf(t);
  return d;
}

// Types that can only be written are left out, so DoubleBE- is as unknown here as a misspelt name.
// The map does not change once built, so pointers to its decoders stay valid.
const std::unordered_map<std::string_view, Decoder>& decoders() {
  static const auto table = [] {
    std::unordered_map<std::string_view, Decoder> m;
    for (const auto& t : dataTypes())
      if (t.readable) m.emplace(t.name, decoderOf(t));
    return m;
  }();
  return table;
}

// The bytes 12 34 give 0x1234 in BE and 0x3412 in LE. The caller has checked that `size` bytes are
// there; more than 8 would push the first ones out of the result.
uint64_t readRaw(const uint8_t* p, int size, Order order) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v = v << 8 | p[order == Order::BE ? i : size - 1 - i];
  return v;
}

// The failure of reading `need` bytes when only `have` are there.
common::Error shortRead(size_t have) { return common::Error(have == 0 ? "EOF" : "unexpected EOF"); }

}  // namespace

// Number of elements, rounded up: 33 bits at width 16 give (33 + 15) / 16 = 3. Zero or negative
// arguments give 0.
int rsLen(int bitNum, int width) {
  if (bitNum <= 0 || width <= 0) return 0;
  return (bitNum + width - 1) / width;
}

// The two 16-bit words of one 4-byte group change places.
static void swapWordGroup(const uint8_t* in, uint8_t* out) {
  out[0] = in[2];
  out[1] = in[3];
  out[2] = in[0];
  out[3] = in[1];
}

common::Result<std::vector<uint8_t>> byteSwap(ByteView data) {
  if (data.empty()) return common::fail("byteSwap,buffer为空");
  // Whole groups only: of 10 bytes 8 are kept, and 1 to 3 bytes give an empty result, which the
  // caller's length check then turns down.
  std::vector<uint8_t> out(data.size() / 4 * 4);
  for (size_t i = 0; i < out.size(); i += 4) swapWordGroup(data.data() + i, out.data() + i);
  return out;
}

// Reverses the four words of one value, so exactly 8 bytes are required.
common::Result<std::vector<uint8_t>> byteSwap64(ByteView data) {
  if (data.size() != 8) return common::fail("byteSwap64,buffer为空");
  return std::vector<uint8_t>{data[6], data[7], data[4], data[5], data[2], data[3], data[0], data[1]};
}

// Writes each half byte as a decimal digit and parses the text: 12 34 becomes "1234" and then
// 1234.
common::Result<int64_t> byte2Bcd2Int(ByteView bytes) {
  if (bytes.empty()) return common::fail("bytes转BCD(8421码)转十进制数,字节数组为空");
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    fmt::format_to(std::back_inserter(digits), "{}{}", b >> 4, b & 0x0F);
  }
  // Every character is a digit, so only the range can fail.
  return strconv::parseInt(digits);
}

const Decoder* findDecoder(std::string_view dataType) {
  auto found = decoders().find(dataType);
  return found == decoders().end() ? nullptr : &found->second;
}

// Looks the name up on each call; a caller that decodes the same type often can keep the result of
// findDecoder and use decodeWith.
common::Result<entity::Any> buf2TypeValue(const std::string& dataType, int bitNum, ByteView data) {
  return decodeWith(findDecoder(dataType), bitNum, data);
}

common::Result<entity::Any> decodeWith(const Decoder* decoder, int bitNum, ByteView data) {
  if (!decoder) return common::fail("无相应返回类型");
  const Decoder& l = *decoder;
  using K = Decoder::Kind;

  switch (l.kind) {
    case K::Bcd: {
      auto v = byte2Bcd2Int(data);
      if (!v) return common::fail(v.error());
      return entity::Any(*v);
    }
    case K::Hex:
      // Like BCD and String, takes the data whole and does not look at bitNum.
      return entity::Any(gofmt::hexLower(data));
    case K::String:
      return entity::Any(std::string(data.begin(), data.end()));
    case K::Boolean: {
      const size_t n = static_cast<size_t>(rsLen(bitNum, 8));
      // Without a byte to look at there is no value to give.
      if (n == 0 || data.size() < n) return common::fail(shortRead(data.size()));
      // The result is an int64 1 or 0, not a bool.
      return entity::Any(static_cast<int64_t>(data[0] != 0 ? 1 : 0));
    }
    case K::Single64: {
      // Declared outside the if because `data` becomes a view of it and is read after that block.
      std::vector<uint8_t> swapped;
      if (l.swapWords) {
        auto s = byteSwap64(data);
        if (!s) return common::fail(s.error());
        swapped = std::move(*s);
        data = swapped;
      }
      // Without a swap, longer input is accepted and its first 8 bytes are read.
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
      // Measured after the swap, so bytes dropped from an incomplete group count as missing.
      if (data.size() < count * static_cast<size_t>(l.size)) return common::fail(shortRead(data.size()));
      entity::List list;
      list.reserve(count);
      // Int16BE with bitNum 32 and the bytes 00 01 FF FE gives the list 1, -2.
      for (size_t i = 0; i < count; ++i) list.push_back(l.make(readRaw(data.data() + i * l.size, l.size, l.order)));
      return entity::Any(std::move(list));
    }
  }
  return common::fail("无相应返回类型");
}

// Gives the first element without building the list. `first` is true only when a bare element is
// returned; on errors, on an empty list and for the other kinds it is false. The checks match
// those of decodeWith, so that both turn down the same input.
common::Result<entity::Any> decodeFirstWith(const Decoder* decoder, int bitNum, ByteView data, bool& first) {
  first = false;
  // More than 8 bytes would not fit into `head` below.
  if (!decoder || decoder->kind != Decoder::Kind::List || decoder->size > 8) return decodeWith(decoder, bitNum, data);
  const Decoder& l = *decoder;
  const auto size = static_cast<size_t>(l.size);
  // The list's bytes: with swapped words, whole 4-byte groups only.
  size_t have = data.size();
  if (l.swapWords) {
    if (data.empty()) return common::fail("byteSwap,buffer为空");
    have -= have % 4;
  }
  const auto count = static_cast<size_t>(rsLen(bitNum, l.width));
  if (have < count * size) return common::fail(shortRead(have));
  if (count == 0) return entity::Any(entity::List{});
  first = true;
  if (!l.swapWords) return l.make(readRaw(data.data(), l.size, l.order));
  std::array<uint8_t, 8> head{};
  // Only the groups of the first element are swapped. For FloatBE- the bytes 00 00 3F 80 become 3F
  // 80 00 00, which is 1.0. `have` is a multiple of 4 and covers the element, so a whole group can
  // be read.
  for (size_t g = 0; g < size; g += 4) swapWordGroup(data.data() + g, head.data() + g);
  return l.make(readRaw(head.data(), l.size, l.order));
}

}  // namespace services
