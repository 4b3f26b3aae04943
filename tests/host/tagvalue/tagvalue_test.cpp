// The value rules' results, stage by stage: scaling, rounding and factor
// on a tag without a range, then each form of the range on a reading that
// passes the first stage unchanged.
#include "host/tagvalue/compiled_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/bind.h"

namespace {

using tagvalue::Reading;

// Writes tags and ranges as JSON, compiles each into value rules, applies them once to a reading
// and compares the outcome field by field. The first test decodes whole tags and passes no
// previous value. The range tests decode just a Range, put it into an otherwise default tag and
// share one runner, which also hands over the previous value. Rules are compiled afresh for each
// case, so no result depends on an earlier case.
entity::Tag tagOf(const char* json) { return jsonb::decode<entity::Tag>(json).value(); }

// What the rules publish, with the type as a text.
struct RangeResult {
  // Empty means that nothing is published, which is not the same as a published 0: a fixedValue of
  // 0 expects 0.0, a discarded reading expects none.
  std::optional<double> value;
  // Expected to hold the reading only where the range rejects it and invalidAction is "save".
  std::optional<double> invalidRaw;
  std::string invalidType;
  bool save = false;
};

TEST(TagValue, ScalingRoundingAndFactor) {
  struct Case {
    const char* tag;
    double raw;
    // Decimal text, read back with std::stod, so the expectation is the double nearest to the
    // written number.
    const char* want;
  };
  // Rounding comes before the factor: 1234 of 0..4000 scales to 30.85, rounds to 30.9 and doubles
  // to 61.8, where the other order would give 61.7. Halves round away from zero, so 0.25 gives 0.3
  // and -0.25 gives -0.3, and a negative "fixed" rounds to tens or hundreds. With crossed raw
  // bounds of 10 and 5 the lower bound is applied first and the upper one last, so a reading of 4
  // becomes 10 and then 5.
  const Case cases[] = {
      {R"({})", 1.2345, "1.2345"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}})", 2000, "50"},
      // All four set: the unclamped reading is scaled.
      {R"({"tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}})", 4400, "110"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100}})", -400, "-10"},
      {R"({"tagValue":{"minRaw":4,"maxRaw":20,"minValue":-50,"maxValue":150}})", 12, "50"},
      // Only part of the scaling: the reading is clamped.
      {R"({"tagValue":{"maxRaw":4000}})", 4400, "4000"},
      {R"({"tagValue":{"minRaw":10}})", 4, "10"},
      {R"({"tagValue":{"minRaw":10,"maxRaw":5}})", 4, "5"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":100,"minValue":0}})", 150, "100"},
      // Equal raw bounds: clamped, not scaled.
      {R"({"tagValue":{"minRaw":50,"maxRaw":50,"minValue":0,"maxValue":100}})", 80, "50"},
      {R"({"tagValue":{"minRaw":50,"maxRaw":50,"minValue":0,"maxValue":100}})", 20, "50"},
      // 1/3 of the span: the division keeps 16 places.
      {R"({"tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1}})", 1, "0.3333333333333333"},
      {R"({"fixed":2,"mod":10})", 1.2345, "12.3"},
      {R"({"fixed":1})", 0.25, "0.3"},
      {R"({"fixed":1})", -0.25, "-0.3"},
      {R"({"fixed":0})", 2.5, "3"},
      {R"({"fixed":-2})", 1250, "1300"},
      // Binary 1.005 is just below 1.005; its decimal form is not.
      {R"({"fixed":2})", 1.005, "1.01"},
      {R"({"mod":0.1})", 3, "0.3"},
      {R"({"tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100},"fixed":1,"mod":2})", 1234, "61.8"},
  };
  for (const auto& c : cases) {
    // Without a range the value is published as it comes out of the first
    // stage, and not saved.
    const tagvalue::CompiledRules rules(tagOf(c.tag));
    const tagvalue::Verdict v = rules.apply(Reading::ofDouble(c.raw), std::nullopt);
    ASSERT_TRUE(v.value) << c.tag << " raw " << c.raw;
    // Compared without tolerance on purpose: 3 times 0.1 in plain double arithmetic is
    // 0.30000000000000004 and would fail against 0.3.
    EXPECT_EQ(*v.value, std::stod(c.want)) << c.tag << " raw " << c.raw;
    EXPECT_FALSE(v.invalidRaw || !v.invalidType.empty() || v.save) << c.tag;
  }
}

struct RangeCase {
  const char* name;
  const char* range;  // JSON of the tag's range, or "" for none
  // Feeds the "latest" action and the delta and rate conditions; none stands for a tag that has no
  // earlier value to compare with.
  std::optional<double> previous;
  double value;
  RangeResult want;
};

void runRange(const RangeCase& c) {
  entity::Tag tag;
  // With no range text the tag's Range stays unset, which is a different case from a range that
  // has no fields.
  if (*c.range) tag.Range = jsonb::decode<entity::Range>(c.range).value();
  const tagvalue::CompiledRules rules(tag);  // the verdict's type points into it
  const tagvalue::Verdict got = rules.apply(Reading::ofDouble(c.value), c.previous);
  // Optionals are compared whole, so an unexpected value, a missing one and a wrong number all
  // fail here without a dereference.
  EXPECT_EQ(got.value, c.want.value) << c.name;
  EXPECT_EQ(got.invalidRaw, c.want.invalidRaw) << c.name;
  EXPECT_EQ(got.invalidType, c.want.invalidType) << c.name;
  EXPECT_EQ(got.save, c.want.save) << c.name;
}

const std::optional<double> none;

TEST(TagRange, NoRangeAndSimpleForm) {
  const char* simple = R"({"minValue":0,"maxValue":100,"active":"%s"})";
  auto withActive = [&](const char* a) {
    // RangeCase holds a bare pointer, so the text must outlive this call; the static vector keeps
    // it until the program ends. The vector may move its strings as it grows, and the pointers
    // stay good because texts of this length live in heap buffers that move along.
    static std::vector<std::string> keep;
    keep.push_back(std::string(simple).replace(std::string(simple).find("%s"), 2, a));
    return keep.back().c_str();
  };
  // The simple form applies when both minValue and maxValue are set on the range itself; with one
  // of them the method decides, which is why -5 passes with save set in the last case. Action
  // names are case-sensitive: "Boundary" leaves 120 as it is. "latest" without a previous value
  // publishes nothing here, while under a method it publishes the reading.
  const RangeCase cases[] = {
      {"no range", "", none, 5, {5.0, none, "", false}},
      {"inside", withActive("boundary"), none, 100, {100.0, none, "", false}},
      {"boundary above", withActive("boundary"), none, 120, {100.0, none, "", false}},
      {"boundary below", withActive("boundary"), none, -5, {0.0, none, "", false}},
      {"discard", withActive("discard"), none, 120, {none, none, "", false}},
      {"latest without previous", withActive("latest"), none, 120, {none, none, "", false}},
      {"latest with previous", withActive("latest"), 42.5, 120, {42.5, none, "", false}},
      {"fixed without value keeps f", withActive("fixed"), none, 120, {120.0, none, "", false}},
      {"other action keeps f", withActive("Boundary"), none, 120, {120.0, none, "", false}},
      {"fixed with value",
       R"({"minValue":0,"maxValue":100,"active":"fixed","fixedValue":-1})",
       none,
       120,
       {-1.0, none, "", false}},
      // The simple bounds win over the method; save and invalid never set.
      {"simple wins over method",
       R"({"method":"invalid","minValue":0,"maxValue":100,"active":"discard","invalidAction":"save",)"
       R"("conditions":[{"mode":"number","condition":"greater","value":0,"invalidType":"x"}]})",
       none,
       50,
       {50.0, none, "", false}},
      {"unknown method",
       R"({"method":"Valid","conditions":[{"mode":"number","condition":"less","value":0}]})",
       none,
       5,
       {5.0, none, "", false}},
      {"only one simple bound uses the method",
       R"({"method":"valid","minValue":0,"active":"discard"})",
       none,
       -5,
       {-5.0, none, "", true}},
  };
  for (const auto& c : cases) runRange(c);
}

TEST(TagRange, ValidConditions) {
  // With "valid" a reading is accepted when a condition matches, or when there are none; otherwise
  // "active" chooses what is published. A delta without a previous value and a rate on a previous
  // value of 0 are skipped, so they cannot accept anything. From 100 to 105 the delta is 5 and the
  // rate 5 percent, both less than 10. Unlike in the simple form, "fixed" without a fixedValue and
  // an unknown action publish nothing. Save is set even then.
  const RangeCase cases[] = {
      {"no conditions", R"({"method":"valid","active":"discard"})", none, 7, {7.0, none, "", true}},
      {"first match is valid",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"range","minValue":0,"maxValue":10}]})",
       none,
       10,
       {10.0, none, "", true}},
      {"delta skipped without previous, latest publishes f",
       R"({"method":"valid","active":"latest","conditions":[{"mode":"delta","condition":"less","value":10}]})",
       none,
       500,
       {500.0, none, "", true}},
      {"latest with previous",
       R"({"method":"valid","active":"latest","conditions":[{"mode":"delta","condition":"less","value":10}]})",
       100,
       500,
       {100.0, none, "", true}},
      {"delta match",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"delta","condition":"less","value":10}]})",
       100,
       105,
       {105.0, none, "", true}},
      {"discard and save the raw",
       R"({"method":"valid","active":"discard","invalidAction":"save","conditions":[{"mode":"number","condition":"greater","value":10}]})",
       none,
       5,
       {none, 5.0, "", true}},
      {"fixed",
       R"({"method":"valid","active":"fixed","fixedValue":0,"conditions":[{"mode":"number","condition":"greater","value":10}]})",
       none,
       5,
       {0.0, none, "", true}},
      {"fixed unset",
       R"({"method":"valid","active":"fixed","conditions":[{"mode":"number","condition":"greater","value":10}]})",
       none,
       5,
       {none, none, "", true}},
      {"unknown action",
       R"({"method":"valid","active":"keep","conditions":[{"mode":"number","condition":"greater","value":10}]})",
       none,
       5,
       {none, none, "", true}},
      {"missing bound never matches",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"number","condition":"range","minValue":0}]})",
       none,
       5,
       {none, none, "", true}},
      {"rate skipped on zero previous",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"rate","condition":"less","value":10}]})",
       0,
       5,
       {none, none, "", true}},
      {"rate match",
       R"({"method":"valid","active":"discard","conditions":[{"mode":"rate","condition":"less","value":10}]})",
       100,
       105,
       {105.0, none, "", true}},
  };
  for (const auto& c : cases) runRange(c);
}

TEST(TagRange, BoundaryFromTheDefaultCondition) {
  auto boundary = [](const char* cond) {
    static std::vector<std::string> keep;
    // The text in cond goes straight between the brackets, so it may hold several conditions
    // joined by commas, as the last case does. With invalidAction "save" each rejected reading is
    // also expected back as the raw value.
    keep.push_back(std::string(R"({"method":"valid","active":"boundary","invalidAction":"save","conditions":[)") +
                   cond + "]}");
    return keep.back().c_str();
  };
  const char* rate = R"({"mode":"rate","condition":"range","minValue":-10,"maxValue":10,"defaultCondition":true})";
  const char* delta = R"({"mode":"delta","condition":"range","minValue":-5,"maxValue":5,"defaultCondition":true})";
  const char* number = R"({"mode":"number","condition":"range","minValue":0,"maxValue":100,"defaultCondition":true})";
  // The published boundary is worked back from the condition marked as default. A rate limit is a
  // percentage of the previous value: 150 after 100 is +50, beyond 10, so 110 is published; 50
  // after 200 is -75, not above -50, so 100 is. A delta limit is added to the previous value: 20
  // and a limit of 5 give 25. Without a previous value there is no base to work from, and the
  // reading itself is published.
  const RangeCase cases[] = {
      {"rate above", boundary(rate), 100, 150, {110.0, 150.0, "", true}},
      {"rate below", boundary(rate), 100, 50, {90.0, 50.0, "", true}},
      {"rate without previous publishes f", boundary(rate), none, 50, {50.0, 50.0, "", true}},
      {"delta above", boundary(delta), 20, 30, {25.0, 30.0, "", true}},
      {"delta below", boundary(delta), 20, 0.5, {15.0, 0.5, "", true}},
      {"delta without previous", boundary(delta), none, 30, {30.0, 30.0, "", true}},
      {"number above", boundary(number), none, 120, {100.0, 120.0, "", true}},
      {"number below", boundary(number), none, -1, {0.0, -1.0, "", true}},
      {"number greater gives its value",
       boundary(R"({"mode":"number","condition":"greater","value":1000,"defaultCondition":true})"),
       none,
       5,
       {1000.0, 5.0, "", true}},
      {"delta less gives previous plus value",
       boundary(R"({"mode":"delta","condition":"less","value":2,"defaultCondition":true})"),
       10,
       30,
       {12.0, 30.0, "", true}},
      {"rate greater",
       boundary(R"({"mode":"rate","condition":"greater","value":-50,"defaultCondition":true})"),
       200,
       50,
       {100.0, 50.0, "", true}},
      {"no default condition",
       boundary(R"({"mode":"number","condition":"greater","value":1000})"),
       none,
       5,
       {none, 5.0, "", true}},
      {"unknown condition",
       boundary(R"({"mode":"number","condition":"between","defaultCondition":true})"),
       none,
       5,
       {none, 5.0, "", true}},
      {"unknown mode",
       boundary(R"({"mode":"ratio","condition":"range","minValue":0,"maxValue":1,"defaultCondition":true})"),
       none,
       5,
       {none, 5.0, "", true}},
      // The last marked condition wins.
      {"last default wins",
       boundary(R"({"mode":"number","condition":"greater","value":1000,"defaultCondition":true},)"
                R"({"mode":"number","condition":"less","value":-1000,"defaultCondition":true})"),
       none,
       5,
       {-1000.0, 5.0, "", true}},
  };
  for (const auto& c : cases) runRange(c);
}

TEST(TagRange, InvalidConditions) {
  auto inv = [](const char* active, const char* action) {
    static std::vector<std::string> keep;
    // The fixedValue of 7 is present whatever the action, so a 7 in a result shows that "fixed"
    // was taken.
    keep.push_back(
        std::string(R"({"method":"invalid","active":")") + active + R"(","invalidAction":")" + action +
        R"(","fixedValue":7,"conditions":[{"mode":"number","condition":"less","value":0,"invalidType":"neg"},)"
        R"({"mode":"number","condition":"greater","value":100,"invalidType":"big"}]})");
    return keep.back().c_str();
  };
  // Here a match rejects the reading, the reverse of "valid", and the matching condition supplies
  // the type: 150 is not less than 0 but is greater than 100, so it is "big". The type is reported
  // whether or not the raw value is saved, and also when "latest" has no previous value and
  // publishes the reading after all. "boundary" publishes nothing under this method.
  const RangeCase cases[] = {
      {"no match is valid", inv("discard", "save"), none, 50, {50.0, none, "", true}},
      {"first match names the type", inv("discard", "save"), none, 150, {none, 150.0, "big", true}},
      {"latest with previous", inv("latest", ""), 40, -5, {40.0, none, "neg", true}},
      {"latest without previous", inv("latest", ""), none, -5, {-5.0, none, "neg", true}},
      {"fixed", inv("fixed", "save"), none, -5, {7.0, -5.0, "neg", true}},
      {"boundary is nothing here", inv("boundary", "save"), none, -5, {none, -5.0, "neg", true}},
      {"no conditions", R"({"method":"invalid","active":"discard"})", none, 3, {3.0, none, "", true}},
  };
  for (const auto& c : cases) runRange(c);
}

}  // namespace
