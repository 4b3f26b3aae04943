/*
 * Checks the conversions from a typed Any to text, float, integer and boolean, and GetValueByType,
 * which picks one of them by a type name. Each conversion is run over numeric kinds, strings and
 * booleans, and then over kinds it must refuse, such as bytes or an absent value. Failures are
 * mostly compared by their full text, since unparsable strings and unsupported kinds give
 * different messages.
 */
#include "host/numberx/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using entity::Any;
using namespace numberx;

// Given by GetValueByType when the type name is empty and the value is none of the listed kinds.
// With a known type name, the message comes from the chosen conversion instead.
const char* kNotSupported =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

TEST(NumberxGetString, EveryKind) {
  struct Case {
    Any v;
    const char* text;
  };
  // Large and small doubles are written in plain decimal without an exponent, so 1e21 becomes a 1
  // with 21 zeros. Booleans become 1 and 0, not words.
  const Case cases[] = {
      {Any("abc"), "abc"},
      {Any(int8_t{-5}), "-5"},
      {Any(int64_t{INT64_MIN}), "-9223372036854775808"},
      {Any(uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Any(uint8_t{200}), "200"},
      {Any(0.1f), "0.1"},
      {Any(0.1), "0.1"},
      {Any(1.5f), "1.5"},
      {Any(1e21), "1000000000000000000000"},
      {Any(1e-7), "0.0000001"},
      {Any(true), "1"},
      {Any(false), "0"},
  };
  for (const auto& c : cases) {
    auto r = GetString(c.v);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.text);
  }
  // The last value is a reference to a number. GetString doesn't follow it; GetValueByType does
  // that before converting.
  for (const Any& bad : {Any(), Any(entity::Bytes{1}), Any(entity::List{}), Any(std::make_shared<const Any>(1.0))}) {
    auto r = GetString(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "不能转字符串,数据类型未知或错误");
  }
}

TEST(NumberxGetFloat, EveryKind) {
  // Spaces aren't trimmed, so a leading blank is a syntax error. 1e400 is well formed but exceeds
  // a double, and gets the range message instead.
  EXPECT_EQ(GetFloat(Any(" 1")).error().text(),
            "转换值  1 到 float 错误,strconv.ParseFloat: parsing \" 1\": invalid syntax");
  EXPECT_EQ(GetFloat(Any("1e400")).error().text(),
            "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(GetFloat(Any("2.5")).value(), 2.5);
  EXPECT_EQ(GetFloat(Any("-1e-3")).value(), -0.001);
  EXPECT_EQ(GetFloat(Any("+Inf")).value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(GetFloat(Any(uint64_t{UINT64_MAX})).value(), 18446744073709551615.0);
  EXPECT_EQ(GetFloat(Any(int16_t{-3})).value(), -3.0);
  // Widening keeps the float's exact value, which isn't the double 0.1.
  EXPECT_EQ(GetFloat(Any(0.1f)).value(), static_cast<double>(0.1f));
  EXPECT_EQ(GetFloat(Any(true)).value(), 1.0);
  EXPECT_EQ(GetFloat(Any()).error().text(), "不能转浮点数,数据类型未知或错误");
  // The whole string must be a decimal number: trailing characters, hexadecimal, digit separators
  // and an unfinished exponent are all refused.
  for (const char* bad : {"", "abc", "1.2.3", "0x10", "1e", "--1", "nan1", "1_000"})
    EXPECT_FALSE(GetFloat(Any(bad))) << bad;
}

TEST(NumberxGetInt, EveryKind) {
  // The unsigned value keeps its bits, so UINT64_MAX becomes -1 instead of an error. Floating
  // values are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  EXPECT_EQ(GetInt(Any(uint64_t{UINT64_MAX})).value(), -1);
  EXPECT_EQ(GetInt(Any(uint32_t{UINT32_MAX})).value(), 4294967295);
  EXPECT_EQ(GetInt(Any(int8_t{-8})).value(), -8);
  EXPECT_EQ(GetInt(Any(3.9)).value(), 3);
  EXPECT_EQ(GetInt(Any(-3.9f)).value(), -3);
  EXPECT_EQ(GetInt(Any(false)).value(), 0);
  EXPECT_EQ(GetInt(Any("-42")).value(), -42);
  EXPECT_EQ(GetInt(Any("+7")).value(), 7);
  EXPECT_EQ(GetInt(Any("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(GetInt(Any("9223372036854775808")).error().text(),
            "转换值 9223372036854775808 到 integer 错误,strconv.ParseInt: parsing \"9223372036854775808\": value out "
            "of range");
  // Text must be a whole number, although the double 1.5 would be cut to 1.
  EXPECT_EQ(GetInt(Any("1.5")).error().text(),
            "转换值 1.5 到 integer 错误,strconv.ParseInt: parsing \"1.5\": invalid syntax");
  // NaN and 1e19, which is above the int64 maximum of about 9.22e18, are refused; casting them
  // would be undefined in C++.
  EXPECT_FALSE(GetInt(Any(std::nan(""))));
  EXPECT_FALSE(GetInt(Any(1e19)));
  EXPECT_EQ(GetInt(Any(entity::Dict{})).error().text(), "不能转整型,数据类型未知或错误");
}

TEST(NumberxGetBool, EveryKind) {
  struct Case {
    Any v;
    int64_t want;
  };
  // Only the exact words true and false are recognised; other text is parsed as a float and
  // compared with zero. NaN is not equal to zero and gives 1, while -0.0 equals zero and gives 0.
  const Case cases[] = {{Any("true"), 1},       {Any("false"), 0},    {Any("2.5"), 1},       {Any("0.0"), 0},
                        {Any("NaN"), 1},        {Any(int32_t{0}), 0}, {Any(uint64_t{7}), 1}, {Any(-0.0), 0},
                        {Any(std::nan("")), 1}, {Any(0.0f), 0},       {Any(true), 1},        {Any(false), 0}};
  for (const auto& c : cases) {
    auto r = GetBool(c.v);
    ASSERT_TRUE(r) << entity::formatV(c.v);
    EXPECT_EQ(*r, c.want) << entity::formatV(c.v);
  }
  // Other spellings fall through to the float parser, which is why the message speaks of
  // ParseFloat.
  for (const char* bad : {"True", "TRUE", "off"}) {
    auto r = GetBool(Any(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("转换值 ") + bad +
                                    " 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"" + bad +
                                    "\": invalid syntax");
  }
  EXPECT_EQ(GetBool(Any(entity::Bytes{})).error().text(), "不能转布尔类型,数据类型未知或错误");
}

TEST(NumberxGetValueByType, SelectsTheConversion) {
  // Wraps a value in a shared reference, the form GetValueByType looks through before it converts.
  auto ref = [](Any v) { return Any(std::make_shared<const Any>(std::move(v))); };
  struct Case {
    const char* type;
    Any in;
    Any want;
  };
  // With an empty type, numbers and booleans become doubles and strings stay as they are. 2 to the
  // power 63 is exactly representable as a double, so that case loses nothing.
  const Case cases[] = {
      {"", Any(true), Any(1.0)},
      {"", Any("12"), Any("12")},
      {"", ref(Any(2.5)), Any(2.5)},
      {"", Any(uint64_t{1} << 63), Any(9223372036854775808.0)},
      {"", Any(0.1f), Any(static_cast<double>(0.1f))},
      {"boolean", Any("false"), Any(int64_t{0})},
      {"integer", Any(3.9), Any(int64_t{3})},
      {"integer", Any(-3.9), Any(int64_t{-3})},
      {"string", Any(1.5), Any("1.5")},
      {"string", Any(1.5f), Any("1.5")},
      {"float", Any("2"), Any(2.0)},
      {"Float", Any("x"), Any("x")},  // not a known type: strings pass unchanged
  };
  for (const auto& c : cases) {
    auto r = GetValueByType(c.type, c.in);
    ASSERT_TRUE(r) << c.type << " " << entity::formatV(c.in);
    EXPECT_EQ(*r, c.want) << c.type << " " << entity::formatV(c.in);
  }
  EXPECT_EQ(GetValueByType("boolean", Any("off")).error().text(),
            "转换值 off 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"off\": invalid syntax");
  EXPECT_EQ(GetValueByType("", Any(entity::Bytes{1})).error().text(), kNotSupported);
  EXPECT_EQ(GetValueByType("", Any()).error().text(), kNotSupported);
  // A null reference is refused with an error, just like an absent value.
  EXPECT_EQ(GetValueByType("", Any(entity::Ref{})).error().text(), kNotSupported);
  // Only one level of reference is followed.
  EXPECT_EQ(GetValueByType("float", ref(ref(Any(1.0)))).error().text(), "不能转浮点数,数据类型未知或错误");
}

// Names match exactly, including case; short forms such as int and bool are unknown too.
TEST(NumberxFieldType, Names) {
  for (const char* n : {"string", "boolean", "integer", "float"}) EXPECT_EQ(FieldType{n}.String(), n);
  for (const char* n : {"Float", "", "int", "bool"}) EXPECT_EQ(FieldType{n}.String(), "UNKNOWN");
}

}  // namespace
