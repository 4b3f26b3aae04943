/*
 * Checks that a decimal value stays exact on its way in from floats, integers and text, through
 * arithmetic, rounding and comparison, and back out to a double. Expected values are mostly
 * written as text and read by D, so the other tests lean on parsing being right. Comparing
 * toString() also fixes the written form, such as no exponent and no trailing zeros, while
 * comparing two Decimals checks the value alone.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using common::Decimal;

// Only for texts that must parse; those to be refused go to Decimal::parse itself, whose result
// can be tested.
Decimal D(const char* s) { return Decimal::parse(s).value(); }

TEST(Decimal, FromFloatsByShortestText) {
  EXPECT_EQ(Decimal::fromDouble(0.1), D("0.1"));
  EXPECT_EQ(Decimal::fromDouble(0.1).toString(), "0.1");
  EXPECT_EQ(Decimal::fromFloat(0.1f), D("0.1"));
  // Widened to double, 0.1f is a different number with a longer shortest text, so fromFloat has to
  // take its digits from the float itself.
  EXPECT_EQ(Decimal::fromDouble(static_cast<double>(0.1f)).toString(), "0.10000000149011612");
  EXPECT_EQ(Decimal::fromDouble(1.005).toString(), "1.005");
  EXPECT_EQ(Decimal::fromDouble(-2.5e-7).toString(), "-0.00000025");
  EXPECT_EQ(Decimal::fromDouble(1e21).toString(), "1000000000000000000000");
  EXPECT_EQ(Decimal::fromDouble(-0.0), Decimal());
  EXPECT_EQ(Decimal::fromUint(UINT64_MAX).toString(), "18446744073709551615");
  // INT64_MIN has no positive counterpart in int64_t, so its sign cannot be split off by plain
  // negation.
  EXPECT_EQ(Decimal::fromInt(INT64_MIN).toString(), "-9223372036854775808");
}

TEST(Decimal, ParseRejectsNonNumbers) {
  for (const char* s : {"", "-", ".", "1.2.3", "1e", "1e+", "abc", "1x", "--1"}) EXPECT_FALSE(Decimal::parse(s)) << s;
  EXPECT_EQ(D("+12.50e1").toString(), "125");
  EXPECT_EQ(D("-.5").toString(), "-0.5");
}

TEST(Decimal, ArithmeticIsExact) {
  EXPECT_EQ(Decimal::fromDouble(0.1) + Decimal::fromDouble(0.2), D("0.3"));
  EXPECT_EQ((D("1.23") * D("10")).toString(), "12.3");
  EXPECT_EQ((D("100") - D("150")).toString(), "-50");
  EXPECT_EQ((D("1e3") + D("1e-3")).toString(), "1000.001");
}

TEST(Decimal, DivisionKeepsSixteenPlacesHalfAwayFromZero) {
  struct Case {
    const char *a, *b, *q;
  };
  // 2/3 has a 6 as its 17th decimal, so the 16th goes up to 7, and by the same amount for either
  // sign. 4e-17 is under half of the last place and becomes 0.
  const Case cases[] = {
      {"1", "3", "0.3333333333333333"},
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"2000", "4000", "0.5"},
      {"50", "100", "0.5"},
      {"1", "8", "0.125"},
      {"5", "1e17", "0.0000000000000001"},  // 5e-17 rounds up, away from zero
      {"-5", "1e17", "-0.0000000000000001"},
      {"4", "1e17", "0"},
      {"1e20", "1e-3", "100000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ((D(c.a) / D(c.b)).toString(), c.q) << c.a << "/" << c.b;
  // Dividing by zero yields zero instead of failing.
  EXPECT_EQ((D("1") / D("0")), Decimal());
}

TEST(Decimal, RoundHalfAwayFromZero) {
  struct Case {
    const char* v;
    int places;
    const char* r;
  };
  // Negative places round left of the point: 1250 at -2 is 12.5 hundreds and becomes 1300, while
  // 49 is under half a hundred and becomes 0. Places the value does not have add no zeros.
  const Case cases[] = {
      {"0.25", 1, "0.3"},     {"-0.25", 1, "-0.3"}, {"0.35", 1, "0.4"}, {"0.24", 1, "0.2"},   {"1.005", 2, "1.01"},
      {"1.2345", 2, "1.23"},  {"2.5", 0, "3"},      {"-2.5", 0, "-3"},  {"1234", -2, "1200"}, {"1250", -2, "1300"},
      {"-1250", -2, "-1300"}, {"49", -2, "0"},      {"1.5", 3, "1.5"},  {"0", 2, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.v).Round(c.places).toString(), c.r) << c.v << " @" << c.places;
  // The case only exact decimals get right: 1.005 is 1.00499999999999989... in binary.
  EXPECT_EQ(Decimal::fromDouble(1.005).Round(2).toDouble(), 1.01);
}

TEST(Decimal, ComparesExactly) {
  // As doubles these two would be equal.
  EXPECT_LT(D("0.1"), D("0.10000000000000001"));
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_GT(D("-1"), D("-1.0000000000000000001"));
  EXPECT_LT(D("-5"), D("0"));
  EXPECT_EQ(D("0e10"), D("0"));
  EXPECT_GT(D("1e30"), D("999999999999999999999999999999"));
}

TEST(Decimal, ToNearestDouble) {
  EXPECT_EQ(D("0.1").toDouble(), 0.1);
  EXPECT_EQ(D("12.3").toDouble(), 12.3);
  EXPECT_EQ(D("110").toDouble(), 110.0);
  EXPECT_EQ(D("0.3333333333333333").toDouble(), 1.0 / 3);
  EXPECT_EQ(D("123456789012345678901234567890").toDouble(), 1.2345678901234568e29);
  EXPECT_EQ(D("1e400").toDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(D("-1e-400").toDouble(), 0.0);
  // Beyond the range by the value's size, whatever the exponent's sign: a
  // quotient always has 16 places.
  const Decimal::Int huge = boost::multiprecision::pow(Decimal::Int(10), 420);
  struct Case {
    Decimal d;
    double want;
  };
  // The powers that remain are 10^404 (past the largest double), 10^-5, and 10^-380 (below the
  // smallest subnormal), which becomes a zero that keeps its sign.
  const Case outside[] = {
      {Decimal(huge, -16), std::numeric_limits<double>::infinity()},
      {Decimal(-huge, -16), -std::numeric_limits<double>::infinity()},
      {Decimal(huge, -425), 1e-5},
      {Decimal(huge, -800), 0.0},
      {Decimal(-huge, -800), -0.0},
  };
  for (const auto& c : outside) {
    EXPECT_EQ(c.d.toDouble(), c.want) << c.d.exponent();
    // 0.0 == -0.0 holds, so the comparison above cannot see a lost sign.
    EXPECT_EQ(std::signbit(c.d.toDouble()), std::signbit(c.want)) << c.d.exponent();
  }
  for (double v : {0.1, 1e21, 1e-7, 123.456, -9.87654321e-300, 5e-324})
    EXPECT_EQ(Decimal::fromDouble(v).toDouble(), v) << v;
}

}  // namespace

namespace {

TEST(Decimal, RoundWithExtremePlacesStaysCheap) {
  // The result must be known from the size of the value: a power of ten with two billion digits
  // could not be built in reasonable time.
  EXPECT_EQ(Decimal::parse("123.456").value().Round(INT32_MIN), Decimal());
  EXPECT_EQ(Decimal::parse("123.456").value().Round(-3), Decimal());
  EXPECT_EQ(Decimal::parse("523.456").value().Round(-3).toString(), "1000");
  EXPECT_EQ(Decimal::parse("123.456").value().Round(INT32_MAX).toString(), "123.456");
}

}  // namespace
