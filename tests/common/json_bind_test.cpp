/*
 * Checks the binding between C++ structs and JSON text by way of two sample types. Each type lists
 * its keys and members in a jsonFields overload, and decode and encode work from that list. The
 * tests cover reading, missing and null values, key matching, error texts and writing, then the
 * base64 helpers used for byte vectors. The error texts and written forms follow those of Go's
 * encoding/json.
 */
#include "common/json/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace demo {

struct Inner {
  std::string ID;
  // Optional, so that null or a missing key can be told from a given 0.
  std::optional<int32_t> Fixed;
};

// Holds the kinds of member the binding has to handle, so one document can exercise them together.
struct Outer {
  // The type is written demo::Inner because the member of the same name hides it within the
  // struct.
  demo::Inner Inner;  // members promoted into the outer object
  std::string Name;
  uint8_t Unit = 0;
  int64_t Offset = 0;
  double Mod = 0;
  bool On = false;
  std::vector<std::string> Ids;
  std::map<std::string, int64_t> Counts;
  std::optional<double> Min;
  nlohmann::json Extra;
  // Bytes travel as one base64 string, unlike Ids, which is a JSON array.
  std::vector<uint8_t> Raw;
  std::string Value;
};

// The argument only carries the type and selects the overload. It also makes demo an associated
// namespace, so an unqualified call can find this function by argument-dependent lookup.
inline constexpr auto jsonFields(jsonb::Type<Inner>) {
  return jsonb::record("Inner", jsonb::field("id", "ID", &Inner::ID), jsonb::field("fixed", "Fixed", &Inner::Fixed));
}

inline constexpr auto jsonFields(jsonb::Type<Outer>) {
  using T = Outer;
  // The order here is the order in which members are written. embed puts Inner's keys beside the
  // others instead of in a nested object, and the record's name shows up in error texts, as in
  // Outer.unit.
  return jsonb::record("Outer", jsonb::embed(&T::Inner), jsonb::field("name", "Name", &T::Name),
                       jsonb::field("unit", "Unit", &T::Unit), jsonb::field("offset", "Offset", &T::Offset),
                       jsonb::field("mod", "Mod", &T::Mod), jsonb::field("on", "On", &T::On),
                       jsonb::field("ids", "Ids", &T::Ids), jsonb::field("counts", "Counts", &T::Counts),
                       jsonb::field("min", "Min", &T::Min), jsonb::field("extra", "Extra", &T::Extra),
                       jsonb::field("Raw", "Raw", &T::Raw), jsonb::field("Value", "Value", &T::Value));
}

}  // namespace demo

namespace {

using demo::Outer;

// 255 is the largest value unit can hold, "AQI=" is the bytes 1 and 2, and the unlisted key
// "unknown" is skipped without an error.
TEST(JsonBind, ReadsEveryKindOfMember) {
  auto r = jsonb::decode<Outer>(
      R"({"id":"t1","fixed":2,"name":"n","unit":255,"offset":-5,"mod":10,"on":true,"ids":["a","b"],)"
      R"("counts":{"x":1},"min":0,"extra":{"n":3,"l":[1,"s",null]},"Raw":"AQI=","unknown":[1,2]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Inner.ID, "t1");
  EXPECT_EQ(r->Inner.Fixed, 2);
  EXPECT_EQ(r->Name, "n");
  EXPECT_EQ(r->Unit, 255);
  EXPECT_EQ(r->Offset, -5);
  EXPECT_EQ(r->Mod, 10.0);
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Counts.at("x"), 1);
  ASSERT_TRUE(r->Min.has_value());  // 0 given is set, not absent
  EXPECT_EQ(*r->Min, 0.0);
  // Free-form numbers are read as doubles.
  EXPECT_TRUE(r->Extra["n"].is_number_float());
  EXPECT_TRUE(r->Extra["l"][0].is_number_float());
  EXPECT_EQ(r->Raw, (std::vector<uint8_t>{1, 2}));
}

// Null is accepted for a plain string and a list too, which stay empty, not only for the
// optionals.
TEST(JsonBind, MissingKeysAndNullLeaveEmptyValues) {
  auto r = jsonb::decode<Outer>(R"({"fixed":null,"min":null,"name":null,"ids":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Inner.Fixed.has_value());
  EXPECT_FALSE(r->Min.has_value());
  EXPECT_EQ(r->Name, "");
  EXPECT_TRUE(r->Ids.empty());
  EXPECT_TRUE(r->Extra.is_null());
}

TEST(JsonBind, KeysMatchWithoutCaseExactPreferred) {
  auto r = jsonb::decode<Outer>(R"({"NAME":"a","Unit":3,"value":"v","ID":"x"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Unit, 3);
  EXPECT_EQ(r->Value, "v");
  EXPECT_EQ(r->Inner.ID, "x");

  // Two spellings of one key: the document's later one wins.
  auto later = jsonb::decode<Outer>(R"({"Value":"exact","value":"folded"})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Value, "folded");
  auto later2 = jsonb::decode<Outer>(R"({"value":"folded","Value":"exact"})");
  ASSERT_TRUE(later2);
  EXPECT_EQ(later2->Value, "exact");
}

// A number must fit its member: 300 is over uint8's 255, and 18446744073709551615 is over int64's
// maximum. 1e2 is refused for an integer although its value is whole, and is reported as 100. For
// a bad list element the message names the element's type, string, not []string.
TEST(JsonBind, WrongTypesFailTheDocument) {
  struct Case {
    const char* doc;
    const char* text;
  };
  const Case cases[] = {
      {R"({"unit":300})", "json: cannot unmarshal number 300 into field Outer.unit of type uint8"},
      {R"({"unit":-1})", "json: cannot unmarshal number -1 into field Outer.unit of type uint8"},
      {R"({"offset":"5"})", "json: cannot unmarshal string into field Outer.offset of type int64"},
      {R"({"offset":1.5})", "json: cannot unmarshal number 1.5 into field Outer.offset of type int64"},
      {R"({"offset":1e2})", "json: cannot unmarshal number 100 into field Outer.offset of type int64"},
      {R"({"offset":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Outer.offset of type int64"},
      {R"({"fixed":"2"})", "json: cannot unmarshal string into field Outer.fixed of type int32"},
      {R"({"name":5})", "json: cannot unmarshal number into field Outer.name of type string"},
      {R"({"on":"true"})", "json: cannot unmarshal string into field Outer.on of type bool"},
      {R"({"mod":"1"})", "json: cannot unmarshal string into field Outer.mod of type float64"},
      {R"({"ids":"a"})", "json: cannot unmarshal string into field Outer.ids of type []string"},
      {R"({"ids":[1]})", "json: cannot unmarshal number into field Outer.ids of type string"},
      {R"({"counts":[]})", "json: cannot unmarshal array into field Outer.counts of type map[string]int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Outer"},
      {R"({"Raw":"!!"})", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = jsonb::decode<Outer>(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().text(), c.text) << c.doc;
  }
}

TEST(JsonBind, SyntaxErrors) {
  // Empty, blank and cut-off documents all count as input that ended too early.
  for (const char* doc : {"", "   ", "{\"name\":"}) {
    auto r = jsonb::decode<Outer>(doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "unexpected end of JSON input") << doc;
  }
  auto r = jsonb::decode<Outer>("{x}");
  ASSERT_FALSE(r);
  // Only part of the message is compared, so the rest of its wording is left open.
  EXPECT_NE(r.error().text().find("invalid JSON"), std::string::npos);
}

TEST(JsonBind, WritesDeclarationOrderAndGoForms) {
  Outer o;
  o.Inner.ID = "a<b>&c";
  o.Name = "名";
  o.Unit = 7;
  o.Mod = 0.1;
  o.Counts = {{"b", 2}, {"a", 1}};
  o.Raw = {1, 2};
  auto s = jsonb::encode(o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, R"({"id":"a\u003cb\u003e\u0026c","fixed":null,"name":"名","unit":7,"offset":0,"mod":0.1,"on":false,)"
                R"("ids":null,"counts":{"a":1,"b":2},"min":null,"extra":null,"Raw":"AQI=","Value":""})");
  // What was written reads back to the same values.
  auto back = jsonb::decode<Outer>(*s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Inner.ID, o.Inner.ID);
  EXPECT_EQ(back->Counts, o.Counts);
  EXPECT_EQ(back->Raw, o.Raw);
}

// JSON has no notation for NaN or infinity, so encoding fails as a whole.
TEST(JsonBind, NonFiniteNumbersCannotBeWritten) {
  Outer o;
  o.Mod = std::numeric_limits<double>::quiet_NaN();
  auto s = jsonb::encode(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "json: unsupported value: NaN");
  // Made finite again so that the next failure can only come from Min.
  o.Mod = 0;
  o.Min = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(jsonb::encode(o).error().text(), "json: unsupported value: -Inf");
}

// Three bytes make four characters, so one byte ends in two padding signs, two bytes in one and
// three in none. The last row brings in the slash of the standard alphabet.
TEST(JsonBind, Base64) {
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {{{}, ""},
                                                                           {{0x66}, "Zg=="},
                                                                           {{0x66, 0x6f}, "Zm8="},
                                                                           {{0x66, 0x6f, 0x6f}, "Zm9v"},
                                                                           {{0xff, 0xfe, 0xfd, 0xfc}, "//79/A=="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(jsonb::base64Encode(bytes), text);
    auto back = jsonb::base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // Three characters are not a full group of four, and in the next text padding stands before a
  // data character.
  EXPECT_FALSE(jsonb::base64Decode("Zg="));
  EXPECT_FALSE(jsonb::base64Decode("Z=g="));
}

}  // namespace
