/*
 * Turns a value into the bytes to be written for a named type, and checks either those bytes or
 * the exact error text from writeTypeConvertFromString. One table fixes the layouts and another
 * the refusals, followed by number limits and accepted spellings. Str2Bcd2byte, which packs
 * decimal digits in pairs, is tested separately. Each row stands alone, so the only order that
 * matters is the position of the final layout row, which is patched before the loop.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "services/codec/encode.h"

namespace services {
namespace {

using Bytes = std::vector<uint8_t>;

// Narrow types in a 16-bit slot are widened first and then ordered: -1 as Int8-16BE becomes FF FF,
// 5 as Int8-16LE becomes 05 00. Plain Int8 and UInt8 give a single byte. A trailing "-" exchanges
// words after encoding, so 1 as Int32BE- is 00 01 00 00. An odd count of BCD digits gets a leading
// zero: "123" becomes 01 23.
TEST(WriteTypeConvert, LayoutsOfEveryType) {
  struct Case {
    std::string type;
    // May be a double, float, integer, bool or text. The largest UInt64 value is given as text and
    // the eight-byte pattern as an integer, because a double cannot hold either exactly.
    entity::Any value;
    Bytes want;
  } cases[] = {
      {"Int16BE", 258.0, {0x01, 0x02}},
      {"Int16LE", 258.0, {0x02, 0x01}},
      {"Int16BE", std::string("+12"), {0x00, 0x0C}},
      {"Int16BE", -2.0, {0xFF, 0xFE}},
      {"UInt16BE", 65535.0, {0xFF, 0xFF}},
      {"UInt16LE", std::string("1"), {0x01, 0x00}},
      {"Int8", -1.0, {0xFF}},
      {"UInt8", 200.0, {0xC8}},
      {"Int8-16BE", -1.0, {0xFF, 0xFF}},
      {"Int8-16LE", 5.0, {0x05, 0x00}},
      {"UInt8-16BE", 255.0, {0x00, 0xFF}},
      {"UInt8-16LE", 255.0, {0xFF, 0x00}},
      {"Int32BE", 1.0, {0, 0, 0, 1}},
      {"Int32LE", 1.0, {1, 0, 0, 0}},
      {"Int32BE-", 1.0, {0x00, 0x01, 0x00, 0x00}},
      {"Int32LE-", 1.0, {0x00, 0x00, 0x01, 0x00}},
      {"UInt32BE", 4294967295.0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"UInt32LE-", std::string("16909060"), {0x02, 0x01, 0x04, 0x03}},
      {"FloatBE", 1.5, {0x3F, 0xC0, 0x00, 0x00}},
      {"FloatLE", 1.5, {0x00, 0x00, 0xC0, 0x3F}},
      {"FloatBE-", 1.5, {0x00, 0x00, 0x3F, 0xC0}},
      {"FloatLE-", 1.5, {0xC0, 0x3F, 0x00, 0x00}},
      {"FloatBE", std::string("0x1.8p0"), {0x3F, 0xC0, 0x00, 0x00}},
      {"FloatBE", std::string("-Infinity"), {0xFF, 0x80, 0x00, 0x00}},
      {"FloatBE", 0.1f, {0x3D, 0xCC, 0xCC, 0xCD}},
      {"DoubleBE", 1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"DoubleLE", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"DoubleBE-", 1.0, {0, 0, 0, 0, 0, 0, 0x3F, 0xF0}},
      {"DoubleLE-", 1.0, {0xF0, 0x3F, 0, 0, 0, 0, 0, 0}},
      {"Int64BE", std::string("-2"), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"Int64LE", int64_t{2}, {2, 0, 0, 0, 0, 0, 0, 0}},
      {"Int64BE-", 1.0, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"Int64LE-", 1.0, {0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"UInt64BE", std::string("18446744073709551615"), Bytes(8, 0xFF)},
      {"UInt64LE-", uint64_t{0x0102030405060708ull}, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}},
      {"UInt64BE-", uint64_t{0x0102030405060708ull}, {0x07, 0x08, 0x05, 0x06, 0x03, 0x04, 0x01, 0x02}},
      {"Boolean", true, {0x01}},
      {"Boolean", false, {0x00}},
      {"Boolean", 1.0, {0x01}},
      {"Boolean", std::string("F"), {0x00}},
      {"String", std::string("ab"), {0x61, 0x62}},
      {"String", std::string(""), {}},
      {"String", 12.5, {'1', '2', '.', '5'}},
      {"HEX", std::string("0a1B"), {0x0A, 0x1B}},
      {"BCD", 1234.0, {0x12, 0x34}},
      {"BCD", std::string("123"), {0x01, 0x23}},
      {"String", 1e21, Bytes(22, '0')},
  };
  // 1e21 is written out as a 1 and twenty-one zeros. The row was filled with 22 zeros, so its
  // first character is set here; it must stay last in the table, or another row's expectation
  // would be overwritten.
  cases[std::size(cases) - 1].want[0] = '1';
  for (const auto& c : cases) {
    auto got = writeTypeConvertFromString(c.type, c.value);
    ASSERT_TRUE(got) << c.type << " " << entity::formatV(c.value) << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.type << " " << entity::formatV(c.value);
  }
}

// The type in the text is not always the one asked for: Int32BE- is reported as Int32BE and
// Int8-16BE as Int16BE, while FloatBE- keeps its suffix. The 64-bit integers have no "modbus:"
// prefix, and some types add the parser's own reason. The range follows the narrow type, so 200
// fails for Int8-16BE although it would fit in 16 bits. A nil, list or map is refused by its kind.
TEST(WriteTypeConvert, FailureTextsNameTheRightType) {
  struct Case {
    std::string type;
    entity::Any value;
    std::string text;
  } cases[] = {
      {"Int16BE", 70000.0, "modbus:写入类型转换失败:70000到Int16BE"},
      {"Int16LE", 70000.0, "modbus:写入类型转换失败:70000到Int16LE"},
      {"Int16BE", 12.5, "modbus:写入类型转换失败:12.5到Int16BE"},
      {"UInt16LE", std::string("+12"), "modbus:写入类型转换失败:+12到UInt16LE"},
      {"Int32BE-", std::string("x"), "modbus:写入类型转换失败:x到Int32BE"},
      {"UInt32LE-", -1.0, "modbus:写入类型转换失败:-1到UInt32LE"},
      {"FloatBE-", std::string("1e39"), "modbus:写入类型转换失败:1e39到FloatBE-"},
      {"DoubleLE-", std::string("0x10"), "modbus:写入类型转换失败:0x10到DoubleLE-"},
      {"Int8-16BE", 200.0, "modbus:写入类型转换失败:200到Int16BE"},
      {"Int8-16LE", 200.0, "modbus:写入类型转换失败:200到Int16LE"},
      {"UInt8-16LE", 256.0, "modbus:写入类型转换失败:256到UInt16LE"},
      {"UInt8-16BE", 256.0,
       "modbus:写入类型转换失败:256到UInt16BE:strconv.ParseUint: parsing \"256\": value out of range"},
      {"UInt16BE", std::string("-1"),
       "modbus:写入类型转换失败:-1到UInt16BE:strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"Int64BE", std::string("9223372036854775808"), "写入类型转换失败:9223372036854775808到Int64BE"},
      {"UInt64LE-", std::string("1.5"), "写入类型转换失败:1.5到UInt64LE"},
      {"Boolean", std::string("yes"), "modbus:写入类型转换失败:yes到Boolean"},
      {"HEX", std::string("abc"), "modbus:写入类型转换失败:abc到HEX:encoding/hex: odd length hex string"},
      {"HEX", std::string("0g"), "modbus:写入类型转换失败:0g到HEX:encoding/hex: invalid byte: U+0067 'g'"},
      {"BCD", 12.5, "modbus:写入类型转换失败:12.5到BCD:strconv.Atoi: parsing \".\": invalid syntax"},
      {"BCD", std::string(""), "modbus:写入类型转换失败:到BCD:Str2Bcd2byte传入字符串为空"},
      {"int16be", 1.0, "writeTypeConvertFromString无相应类型:int16be"},
      {"", 1.0, "writeTypeConvertFromString无相应类型:"},
      {"Int16BE", entity::Any(), "写入命令,值转换,无相应的数据类型: <nil>"},
      {"Int16BE", entity::List{1.0}, "写入命令,值转换,无相应的数据类型: []interface {}"},
      {"Int16BE", entity::Dict{}, "写入命令,值转换,无相应的数据类型: map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = writeTypeConvertFromString(c.type, c.value);
    // Ends the test if a row is accepted, since there would then be no error to read on the next
    // line.
    ASSERT_FALSE(got) << c.type << " " << c.text;
    EXPECT_EQ(got.error().text(), c.text) << c.type;
  }
}

TEST(WriteTypeConvert, IntegerEdgesAndFloatWords) {
  // The lowest 16-bit value is accepted, and the line below shows that one past the highest is
  // refused instead of wrapping to it.
  EXPECT_EQ(*writeTypeConvertFromString("Int16BE", std::string("-32768")), (Bytes{0x80, 0x00}));
  EXPECT_FALSE(writeTypeConvertFromString("Int16BE", std::string("32768")));
  // Integer text is read strictly, with no leading space and, on the next line, no hexadecimal
  // prefix.
  EXPECT_FALSE(writeTypeConvertFromString("Int16BE", std::string(" 1")));
  EXPECT_FALSE(writeTypeConvertFromString("Int16BE", std::string("0x10")));
  // Passing the lowest int64_t as text checks that the digits are not first read as a positive
  // number, which would overflow.
  EXPECT_EQ(*writeTypeConvertFromString("Int64BE", std::string("-9223372036854775808")),
            (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  auto nan = writeTypeConvertFromString("FloatBE", std::string("NaN"));
  ASSERT_TRUE(nan);
  // NaN has many bit patterns, so only the seven exponent bits in the first byte are checked; the
  // mask leaves the sign open.
  EXPECT_EQ((*nan)[0] & 0x7F, 0x7F);
  // NaN is accepted without a sign only, unlike infinity, which the layout table takes as
  // "-Infinity".
  EXPECT_FALSE(writeTypeConvertFromString("FloatBE", std::string("+nan")));
  // An exponent mark must be followed by digits, but the digits before a decimal point may be left
  // out, as ".5" shows below.
  EXPECT_FALSE(writeTypeConvertFromString("FloatBE", std::string("1e")));
  EXPECT_EQ(*writeTypeConvertFromString("DoubleBE", std::string(".5")), (Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0}));
}

TEST(Str2Bcd2byteTest, PacksDigitPairs) {
  EXPECT_EQ(*Str2Bcd2byte("1234"), (Bytes{0x12, 0x34}));
  EXPECT_EQ(*Str2Bcd2byte("123"), (Bytes{0x01, 0x23}));
  // A single digit still fills a whole byte, with zero in the upper half.
  EXPECT_EQ(*Str2Bcd2byte("0"), (Bytes{0x00}));
  EXPECT_EQ(*Str2Bcd2byte("9"), (Bytes{0x09}));
  EXPECT_EQ(Str2Bcd2byte("").error().text(), "Str2Bcd2byte传入字符串为空");
  // Digits are converted one at a time, so the error quotes just the offending "a" and not the
  // whole input.
  EXPECT_EQ(Str2Bcd2byte("1a").error().text(), "strconv.Atoi: parsing \"a\": invalid syntax");
}

}  // namespace
}  // namespace services
