/*
 * Compares the text of the JSON writers with literal expected strings. The JsonWrite cases mostly
 * send whole nlohmann values through jsonw::encode, which returns either the text or an error, so
 * each result is tested before it is read. The JsonForms cases call the append functions
 * underneath, which add one float or one string to a buffer of the caller. The cases share no
 * state and can run in any order.
 */
#include "common/json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json/bind.h"

namespace {

using nlohmann::json;

TEST(JsonWrite, NumbersInShortestGoForms) {
  struct Case {
    json value;
    const char* text;
  };
  // The pairs sit on both sides of the limits for plain digits: 1e20 is written out in full and
  // 1e21 takes an exponent, 1e-6 stays plain and 1e-7 does not. The unsigned rows lie above the
  // int64 maximum, so a detour through a signed or a floating type would change their digits.
  const Case cases[] = {
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      {json(1e-7), "1e-7"},
      {json(1e-6), "0.000001"},
      {json(0.1), "0.1"},
      {json(-2.5), "-2.5"},
      {json(3.0), "3"},
      {json(-0.0), "-0"},
      {json(uint64_t{9223372036854775808u}), "9223372036854775808"},
      {json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json(int64_t{-42}), "-42"},
      {json(123456789.0), "123456789"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto s = jsonw::encode(c.value);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.text);
  }
  // A float32 is written by its own shortest form, not the double's.
  std::string out;
  ASSERT_TRUE(jsonw::appendFloat(out, 0.1f, 32));
  EXPECT_EQ(out, "0.1");
  std::string f32;
  ASSERT_TRUE(jsonb::append(f32, 0.1f));
  EXPECT_EQ(f32, "0.1");
  std::string f64;
  // Widening 0.1f to double keeps the float's rounding error, and the double's shortest form then
  // has to show it. The argument's static type alone picks the width here.
  ASSERT_TRUE(jsonb::append(f64, static_cast<double>(0.1f)));
  EXPECT_EQ(f64, "0.10000000149011612");
  std::string u;
  // 2^63 is one more than the largest int64, so a signed path would print it as negative.
  ASSERT_TRUE(jsonb::append(u, uint64_t{1} << 63));
  EXPECT_EQ(u, "9223372036854775808");
}

TEST(JsonWrite, StringsEscapedAsThePlatformDoes) {
  json v = "<a href=\"x\">&\n\t\x01\\ 中 \u2028";
  auto s = jsonw::encode(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"("\u003ca href=\"x\"\u003e\u0026\n\t\u0001\\ 中 \u2028")");
}

TEST(JsonWrite, ObjectsSortedByBytesWithoutWhiteSpace) {
  // ordered_json keeps insertion order, so the sorting seen below has to come from the encoder. By
  // bytes B (0x42) precedes a (0x61), a precedes its extension ab, and é, which starts with 0xC3,
  // comes last.
  nlohmann::ordered_json o;
  o["b"] = 1;
  o["a"] = nlohmann::ordered_json::array({true, nullptr, "x"});
  o["B"] = nlohmann::ordered_json::object();
  o["é"] = 2;
  o["ab"] = {{"z", 1}, {"y", 2}};
  auto s = jsonw::encode(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"B":{},"a":[true,null,"x"],"ab":{"y":2,"z":1},"b":1,"é":2})");
  auto plain = jsonw::encode(json::parse(R"({"b":1,"a":{"d":[],"c":null}})"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"a":{"c":null,"d":[]},"b":1})");
}

TEST(JsonWrite, NonFiniteFails) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number sits in an array inside an object, so the failure must travel up through both
    // levels instead of leaving a partial text.
    json doc = {{"a", json::array({1, v})}};
    auto s = jsonw::encode(doc);
    ASSERT_FALSE(s);
  }
  EXPECT_EQ(jsonw::encode(json(std::nan(""))).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(jsonw::encode(json(-INFINITY)).error().text(), "json: unsupported value: -Inf");
}

TEST(JsonWrite, ByteStringsAsBase64) {
  // The lengths cover no padding, two pad signs and one. 0xFF and 0xFB bring out the / and + of
  // the standard alphabet.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, R"("")"}, {{0xFF}, R"("/w==")"}, {{0, 1}, R"("AAE=")"}, {{0, 1, 2, 0xFB}, R"("AAEC+w==")"}};
  for (const auto& [bytes, want] : cases) {
    auto s = jsonw::encode(json::binary(bytes));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, want);
  }
}

TEST(JsonForms, Floats) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {0.1, 64, "0.1"},
      {1e6, 64, "1000000"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {0.000001, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {-2.5e-300, 64, "-2.5e-300"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(3.4e38f), 32, "3.4e+38"},
  };
  for (const auto& c : cases) {
    std::string out;
    jsonw::appendJsonFloat(out, c.v, c.bits);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonForms, StringEscapes) {
  struct Case {
    std::string in;
    // Turning this off leaves <, > and & as they are, but U+2028 and U+2029 are still escaped.
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, "\"plain\""},
      {"<a&b>", true, "\"\\u003ca\\u0026b\\u003e\""},
      {"<a&b>", false, "\"<a&b>\""},
      {"q\"b\\s/", true, "\"q\\\"b\\\\s/\""},
      {"\n\r\t", true, "\"\\n\\r\\t\""},
      {std::string("\x00\x01\x08\x0c\x1f", 5), true, "\"\\u0000\\u0001\\u0008\\u000c\\u001f\""},
      {"del\x7f", true, "\"del\x7f\""},
      {"中文 ☃ 😀", true, "\"中文 ☃ 😀\""},
      {"\u2028\u2029", false, "\"\\u2028\\u2029\""},
      {"bad\xff\xfe!", true, "\"bad\\ufffd\\ufffd!\""},
      {"cut\xe4\xb8", true, "\"cut\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", true, "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", true, "\"\\ufffd\\ufffd\""},             // nor is an overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    jsonw::appendJsonString(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << ::testing::PrintToString(c.in);
  }
}

// Plain text is scanned sixteen bytes at a time: a character to escape is
// found at every place of a long text, first, last, and across the seams
// of those sixteen-byte steps, and plain text around it is kept whole.
TEST(JsonForms, StringEscapesAnywhereInALongText) {
  struct Special {
    std::string in;
    bool html;
    std::string want;
  } specials[] = {
      {"\"", true, "\\\""},   {"\\", true, "\\\\"}, {"\n", true, "\\n"},
      {std::string(1, '\0'), true, "\\u0000"},       {"\x1f", true, "\\u001f"},
      {"<", true, "\\u003c"}, {">", true, "\\u003e"}, {"&", true, "\\u0026"},
      {"<", false, "<"},        {"\x7f", true, "\x7f"},   {"中", true, "中"},
      {"\xff", true, "\\ufffd"},
  };
  // The lengths lie just below, at and just above 16 and 32. Size counts the special as one place
  // whatever its bytes, so size 16 with at 15 gives fifteen a's, the special and an empty tail.
  for (const size_t size : {1, 15, 16, 17, 31, 32, 33, 47, 100}) {
    for (const auto& sp : specials) {
      for (size_t at = 0; at < size; ++at) {
        const std::string head(at, 'a'), tail(size - at - 1, 'z');
        std::string out;
        jsonw::appendJsonString(out, head + sp.in + tail, sp.html);
        EXPECT_EQ(out, "\"" + head + sp.want + tail + "\"")
            << "size " << size << ", at " << at << ": " << ::testing::PrintToString(sp.in);
      }
    }
  }
}

}  // namespace
