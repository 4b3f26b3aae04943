#include "common/strconv.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value, or the reason of the failure ("invalid syntax", "value out of range").
struct Outcome {
  double value = 0;
  const char* error = nullptr;
};
Outcome V(double v) { return {v, nullptr}; }
const Outcome kSyntax{0, "invalid syntax"};
const Outcome kRange{0, "value out of range"};

void expectOutcome(const std::string& in, const common::Result<double>& got, const Outcome& want, const char* forms) {
  SCOPED_TRACE(fmt::format("{} read as {}", in.size() > 40 ? in.substr(0, 40) + "..." : in, forms));
  if (want.error) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text(), fmt::format("strconv.ParseFloat: parsing \"{}\": {}", in, want.error));
    return;
  }
  ASSERT_TRUE(got) << got.error().text();
  if (std::isnan(want.value)) {
    EXPECT_TRUE(std::isnan(*got));
  } else {
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want.value)) << *got;  // -0 is not 0
  }
}

// One table for both readers of float texts: the value conversions read the
// decimal forms, command values read Go's forms at 64 or 32 bits.
TEST(ParseFloat, DecimalAndGoForms) {
  const std::string zeros(400, '0');
  struct Case {
    std::string in;
    Outcome decimal, go64, go32;
  };
  const Case cases[] = {
      {"1.5", V(1.5), V(1.5), V(1.5)},
      {"-.5", V(-0.5), V(-0.5), V(-0.5)},
      {"+2E3", V(2000), V(2000), V(2000)},
      {"5.", V(5), V(5), V(5)},
      {"-0", V(-0.0), V(-0.0), V(-0.0)},
      {"0.1", V(0.1), V(0.1), V(0.1f)},  // rounded once, straight to float
      // Not numbers in any form.
      {"", kSyntax, kSyntax, kSyntax},
      {".", kSyntax, kSyntax, kSyntax},
      {"1e", kSyntax, kSyntax, kSyntax},
      {"1e+", kSyntax, kSyntax, kSyntax},
      {"1.2.3", kSyntax, kSyntax, kSyntax},
      {"--1", kSyntax, kSyntax, kSyntax},
      {"+-1", kSyntax, kSyntax, kSyntax},
      {" 1", kSyntax, kSyntax, kSyntax},
      {"1 ", kSyntax, kSyntax, kSyntax},
      {"1_000", kSyntax, kSyntax, kSyntax},
      {"0x1_0p0", kSyntax, kSyntax, kSyntax},
      // Hexadecimal forms: Go's forms only, and only with a binary exponent.
      {"0x1.8p1", kSyntax, V(3), V(3)},
      {"-0X1P-2", kSyntax, V(-0.25), V(-0.25)},
      {"0x10", kSyntax, kSyntax, kSyntax},
      {"0x", kSyntax, kSyntax, kSyntax},
      {"0x1p", kSyntax, kSyntax, kSyntax},
      {"0x1p2000", kSyntax, kRange, kRange},
      {"0x1p-2000", kSyntax, V(0), V(0)},
      // Words, in any case; NaN takes no sign.
      {"inf", V(kInf), V(kInf), V(kInf)},
      {"-Infinity", V(-kInf), V(-kInf), V(-kInf)},
      {"+INF", V(kInf), V(kInf), V(kInf)},
      {"NaN", V(kNaN), V(kNaN), V(kNaN)},
      {"+nan", kSyntax, kSyntax, kSyntax},
      {"nan1", kSyntax, kSyntax, kSyntax},
      {"infinit", kSyntax, kSyntax, kSyntax},
      // Range: overflow fails; underflow reads as a signed zero.
      {"1e400", kRange, kRange, kRange},
      {"-1e400", kRange, kRange, kRange},
      {"1e39", V(1e39), V(1e39), kRange},
      {"3.4028236e38", V(3.4028236e38), V(3.4028236e38), kRange},
      {"1e-400", V(0), V(0), V(0)},
      {"-1e-400", V(-0.0), V(-0.0), V(-0.0)},
      {"5e-324", V(5e-324), V(5e-324), V(0)},
      // The decimal forms judge an out-of-range text by its exponent's sign
      // alone: a tiny number written without one fails, a huge one with one
      // reads as zero.
      {"0." + zeros + "1", kRange, V(0), V(0)},
      {"1" + zeros + "e-5", V(0), kRange, kRange},
  };
  for (const auto& c : cases) {
    expectOutcome(c.in, strconv::parseFloat(c.in, 64, strconv::kDecimalForms), c.decimal, "decimal forms");
    expectOutcome(c.in, strconv::parseFloat(c.in, 64, strconv::kGoForms), c.go64, "Go forms, 64 bits");
    expectOutcome(c.in, strconv::parseFloat(c.in, 32, strconv::kGoForms), c.go32, "Go forms, 32 bits");
  }
}

TEST(ParseFloat, FailureQuotesTheTextAsGoDoes) {
  EXPECT_EQ(strconv::parseFloat("1\t\"x\"", 64, strconv::kGoForms).error().text(),
            R"(strconv.ParseFloat: parsing "1\t\"x\"": invalid syntax)");
}

TEST(ParseIntegers, SignsWidthsAndTexts) {
  struct Case {
    const char* in;
    int bits;
    const char* want;  // the value, or the failure text
  };
  const Case ints[] = {
      {"127", 8, "127"},
      {"128", 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-128", 8, "-128"},
      {"-129", 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"+7", 64, "7"},
      {"-9223372036854775808", 64, "-9223372036854775808"},
      {"9223372036854775808", 64, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"1.5", 64, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"+", 64, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"1_0", 64, R"(strconv.ParseInt: parsing "1_0": invalid syntax)"},
      // A bad character wins over an overflow before it.
      {"99999999999999999999x", 64, R"(strconv.ParseInt: parsing "99999999999999999999x": invalid syntax)"},
  };
  for (const auto& c : ints) {
    auto r = strconv::parseInt(c.in, c.bits);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want) << c.in;
  }
  const Case uints[] = {
      {"255", 8, "255"},
      {"256", 8, R"(strconv.ParseUint: parsing "256": value out of range)"},
      {"+1", 8, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"-0", 16, R"(strconv.ParseUint: parsing "-0": invalid syntax)"},
      {"18446744073709551615", 64, "18446744073709551615"},
      {"18446744073709551616", 64, R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
  };
  for (const auto& c : uints) {
    auto r = strconv::parseUint(c.in, c.bits);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want) << c.in;
  }
}

}  // namespace
