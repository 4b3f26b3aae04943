#pragma once
// Register value decoding: the raw bytes of one tag, as cut out of a Modbus
// response, become a value by the tag's data type name. List types give an
// entity::List whose elements keep their exact kind (int16, float32, ...).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/entity/any.h"

namespace services {

using ByteView = std::span<const uint8_t>;

// Elements of a list type: bitNum / width, rounded up (never negative).
int rsLen(int bitNum, int width);

// The decoded value, or a failure ("unexpected EOF", "EOF", "无相应返回类型", ...).
common::Result<entity::Any> buf2TypeValue(const std::string& dataType, int bitNum, ByteView data);

// The decoding of one data type name, looked up once (a read plan keeps it
// per tag); none for a name that is not a data type.
struct Decoder;
const Decoder* findDecoder(std::string_view dataType);
// buf2TypeValue with the decoder already found; none fails as an unknown name.
common::Result<entity::Any> decodeWith(const Decoder* decoder, int bitNum, ByteView data);
// What a point publishes of a list type, its first element, without the
// list: decodeWith's first element (`first` set), failing where decodeWith
// fails; a list without elements comes back empty. Other kinds: decodeWith's
// value, `first` cleared.
common::Result<entity::Any> decodeFirstWith(const Decoder* decoder, int bitNum, ByteView data, bool& first);

// The two 16-bit words of each 4-byte group change places; a remainder of
// 1-3 bytes is dropped.
common::Result<std::vector<uint8_t>> byteSwap(ByteView data);
// Exactly 8 bytes: the order of the four 16-bit words is reversed.
common::Result<std::vector<uint8_t>> byteSwap64(ByteView data);
// The 4-bit halves as decimal texts, joined and read as a decimal integer.
common::Result<int64_t> byte2Bcd2Int(ByteView bytes);

}  // namespace services
