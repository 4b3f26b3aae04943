#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/json_bind.h"

namespace {

using nlohmann::json;

TEST(JsonWrite, NumbersInShortestGoForms) {
  struct Case {
    json value;
    const char* text;
  };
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
  ASSERT_TRUE(jsonb::append(f64, static_cast<double>(0.1f)));
  EXPECT_EQ(f64, "0.10000000149011612");
  std::string u;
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
    json doc = {{"a", json::array({1, v})}};
    auto s = jsonw::encode(doc);
    ASSERT_FALSE(s);
  }
  EXPECT_EQ(jsonw::encode(json(std::nan(""))).error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(jsonw::encode(json(-INFINITY)).error().text(), "json: unsupported value: -Inf");
}

}  // namespace
