// The value rules over generated tags, readings and previous values: the
// verdicts recorded before the rules were written once, and the inline
// numbers against the wide ones (the same verdict, bit for bit).
#include "host/tagvalue/compiled_rules.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include "common/gofmt.h"
#include "common/govalue.h"
#include "rule_cases.h"

namespace {

using tagvalue::CompiledRules;
using tagvalue::Reading;

std::string readingText(const Reading& r) {
  switch (r.kind) {
    case Reading::Kind::Int:
      return "int " + std::to_string(r.i);
    case Reading::Kind::Uint:
      return "uint " + std::to_string(r.u);
    case Reading::Kind::Float32:
      return "float32 " + gofmt::floatV(r.f32, 32);
    case Reading::Kind::Float64:
      break;
  }
  return "float64 " + gofmt::floatV(r.f64);
}

std::string verdictText(const tagvalue::Verdict& v) {
  return gofmt::plusV(v.value) + " invalid=" + gofmt::plusV(v.invalidRaw) + " type=" + std::string(v.invalidType) +
         " save=" + (v.save ? "true" : "false");
}

TEST(CompiledRules, InlineNumbersGiveWhatWideNumbersGiveOverGeneratedTags) {
  std::mt19937_64 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  int inlined = 0, total = 0, mismatches = 0;
  for (int t = 0; t < 6000; ++t) {
    const entity::Tag tag = rulecases::tag(pick);
    const CompiledRules rules(tag);
    for (int i = 0; i < 40; ++i) {
      const Reading raw = rulecases::reading(pick);
      const auto previous = rulecases::previous(pick);
      const tagvalue::Verdict want = rules.applyWide(raw, previous);
      ++total;
      if (rules.staysInline(raw, previous)) ++inlined;
      const tagvalue::Verdict got = rules.apply(raw, previous);
      if (!rulecases::same(got, want) && ++mismatches <= 20) {
        ADD_FAILURE() << "tag " << gofmt::plusV(tag) << "\nreading " << readingText(raw) << " previous "
                      << gofmt::plusV(previous) << "\ninline " << verdictText(got) << "\nwide   "
                      << verdictText(want);
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  std::printf("inline throughout: %d of %d\n", inlined, total);
  // Most generated cases must stay inline, or this test proves little.
  EXPECT_GT(inlined, total * 6 / 10) << inlined << " of " << total;
}

// A verdict as one short text: value, invalid raw value (shortest text that
// reads back, "-" for none), invalid type, save flag.
std::string verdictRecord(const tagvalue::Verdict& v) {
  auto num = [](const std::optional<double>& d) {
    if (!d) return std::string("-");
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, *d).ptr);
  };
  return num(v.value) + " " + num(v.invalidRaw) + " " + std::string(v.invalidType) + (v.save ? " s" : " -");
}

std::string recordingPath() { return std::string(RAVIK_SOURCE_DIR) + "/tests/host/tagvalue/recorded/verdicts.txt"; }

// FNV-1a of a text: the recording keeps one digest per generated tag (its
// 40 verdicts), so that it stays small.
uint64_t digest(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Every verdict of the generated tags, readings and previous values as it
// was recorded before the rules were written once (one line per tag: its
// number and the digest of its 40 verdicts; the first tags in full).
// RAVIK_RECORD=1 in the environment writes the recording instead.
TEST(CompiledRules, GeneratedCasesGiveTheRecordedVerdicts) {
  std::mt19937_64 rng(20261216);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  std::string recording;
  for (int t = 0; t < 6000; ++t) {
    const entity::Tag tag = rulecases::tag(pick);
    const CompiledRules rules(tag);
    std::string verdicts;
    for (int i = 0; i < 40; ++i) {
      const Reading raw = rulecases::reading(pick);
      const auto previous = rulecases::previous(pick);
      verdicts += verdictRecord(rules.apply(raw, previous)) + ";";
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest(verdicts)));
    recording += std::to_string(t) + " " + hex + (t < 50 ? " " + verdicts : "") + "\n";
  }
  if (std::getenv("RAVIK_RECORD")) {
    std::ofstream(recordingPath()) << recording;
    GTEST_SKIP() << "recorded " << recordingPath();
  }
  std::ifstream in(recordingPath());
  std::stringstream want;
  want << in.rdbuf();
  std::istringstream got(recording), wanted(want.str());
  int differing = 0;
  for (std::string g, w; std::getline(wanted, w);) {
    ASSERT_TRUE(std::getline(got, g));
    if (g != w && ++differing <= 5) ADD_FAILURE() << "recorded\n" << w << "\nnow\n" << g;
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(recording.size(), want.str().size());
}

// The cases a device configuration usually has, all on inline numbers.
TEST(CompiledRules, EverydayRulesStayInline) {
  entity::Tag scaled;
  scaled.TagValue = entity::TagValue{0, 100, 4, 20};
  scaled.Fixed = 2;
  scaled.Range = entity::Range{};
  scaled.Range->MinValue = 0;
  scaled.Range->MaxValue = 80;
  scaled.Range->Active = "boundary";
  const CompiledRules rules(scaled);
  struct Case {
    Reading raw;
    std::optional<double> previous;
    std::optional<double> value;
  };
  const Case cases[] = {
      {Reading::ofInt(12), std::nullopt, 50.0},
      {Reading::ofInt(20), 3.0, 80.0},
      {Reading::ofInt(21), 3.0, 80.0},  // 106.25, past the range: its bound
      {Reading::ofInt(3), std::nullopt, 0.0},
      {Reading::ofFloat(7.3f), std::nullopt, 20.63},
      {Reading::ofDouble(13.123456789), std::nullopt, 57.02},
      {Reading::ofUint(15), std::nullopt, 68.75},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(rules.staysInline(c.raw, c.previous)) << readingText(c.raw);
    const auto got = rules.apply(c.raw, c.previous);
    EXPECT_TRUE(rulecases::same(got.value, c.value)) << readingText(c.raw) << " gave " << verdictText(got);
    EXPECT_TRUE(rulecases::same(got, rules.applyWide(c.raw, c.previous))) << readingText(c.raw);
  }
}

}  // namespace

namespace {

// Tags that differ only in id and name share one compiled set; any
// difference in the rules, down to a condition's label, keeps them apart,
// and each answers by its own rules.
TEST(RulesBook, EqualRulesShareOneSetAndEveryDifferenceKeepsItsOwn) {
  auto tagWith = [](const char* id, std::optional<int32_t> fixed, std::string label) {
    entity::Tag t;
    t.ID = id;
    t.Name = std::string("name of ") + id;
    t.TagValue = entity::TagValue{0, 100, 4, 20};
    t.Fixed = fixed;
    t.Range = entity::Range{};
    t.Range->Method = "invalid";
    t.Range->Active = "latest";  // without a previous value: the value itself
    entity::RangeCondition c;
    c.Mode = "number";
    c.Condition = "greater";
    c.Value = 50;
    c.InvalidType = std::move(label);
    t.Range->Conditions.push_back(c);
    return t;
  };
  tagvalue::RulesBook book;
  const Reading raw = Reading::ofInt(17);  // 81.25 before rounding: past 50
  struct Case {
    entity::Tag tag;
    size_t sets;  // in the book after this tag
    double value;
    std::string_view label;
  };
  const Case cases[] = {
      {tagWith("a", 1, "high"), 1, 81.3, "high"},
      {tagWith("b", 1, "high"), 1, 81.3, "high"},
      {tagWith("c", 0, "high"), 2, 81, "high"},
      {tagWith("d", 1, "too high"), 3, 81.3, "too high"},
      {tagWith("e", std::nullopt, "high"), 4, 81.25, "high"},
      {tagWith("f", 0, "high"), 4, 81, "high"},
  };
  for (const auto& c : cases) {
    const tagvalue::CompiledRules rules = book.rulesOf(c.tag);
    EXPECT_EQ(book.size(), c.sets) << c.tag.ID;
    const tagvalue::Verdict v = rules.apply(raw, std::nullopt);
    EXPECT_EQ(v.value, c.value) << c.tag.ID;
    EXPECT_EQ(v.invalidType, c.label) << c.tag.ID;
    EXPECT_TRUE(rulecases::same(v, CompiledRules(c.tag).applyWide(raw, std::nullopt))) << c.tag.ID;
  }
  entity::Tag plain;
  plain.ID = "p";
  EXPECT_TRUE(book.rulesOf(plain).none());
  EXPECT_EQ(book.size(), 4u);
}

}  // namespace
