#pragma once
// The register data types, by the names tags and commands carry ("UInt16BE",
// "FloatBE-", "BCD", ...): one row per name with its width, its register
// room, its byte layout and its default register count. Decoding (read
// path), encoding (write path), the default tag lengths and the publisher
// all read this one table.

#include <cstdint>
#include <span>
#include <string_view>

namespace services {

enum class Family { Int, Uint, Float, Boolean, Bcd, Hex, String };

// Where the bytes of a value stand, from its big-endian form A B C D
// (E F G H).
enum class Layout {
  BE,         // A B C D
  LE,         // D C B A
  BEswapped,  // 16-bit words in reverse order: C D A B / G H E F C D A B
  LEswapped,  // the two bytes of each word exchanged: B A D C / B A D C F E H G
};

// How a failed write conversion is worded.
enum class WriteFailure {
  Plain,          // modbus:写入类型转换失败:<value>到<writeName>
  PlainNoModbus,  // 写入类型转换失败:<value>到<writeName>
  WithCause,      // modbus:写入类型转换失败:<value>到<writeName>:<cause>
};

struct DataType {
  std::string_view name;
  Family family;
  int bits;      // value width; 0 for String, HEX and BCD
  int slotBits;  // register room per value: read lists count bitNum / slotBits
                 // elements, a write gives slotBits / 8 bytes
  Layout layout;
  int64_t registers;  // the tag length when the document gives none
  bool readable;      // the read path decodes it; every name here can be written
  WriteFailure writeFailure;
  std::string_view writeName;  // the type as a failed write names it

  // Read as one value rather than as a list of elements: Boolean, the texts,
  // BCD and the 64-bit integers.
  constexpr bool readsWhole() const {
    if (family == Family::Int || family == Family::Uint) return bits == 64;
    return family != Family::Float;
  }
};

// Every data type, in one order.
std::span<const DataType> dataTypes();
// The row of an exact name; none for anything else.
const DataType* findDataType(std::string_view name);

}  // namespace services
