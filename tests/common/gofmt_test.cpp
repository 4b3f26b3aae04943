// Go text forms, checked against what Go prints for the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/gofmt.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// An exponent is used below 1e-4 and from 1e6 on: 123456 stays plain, 1234567 becomes
// 1.234567e+06. bits picks the type whose shortest text is wanted, so 0.1f prints as 0.1 at 32
// bits but with all its digits at 64.
TEST(GoFloat, DefaultVerbForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {-2.5, 64, "-2.5"},
      {0.1, 64, "0.1"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {100000, 64, "100000"},
      {123456, 64, "123456"},
      {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1.5e-7, 64, "1.5e-07"},
      {1e21, 64, "1e+21"},
      {1e100, 64, "1e+100"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {std::nan(""), 64, "NaN"},
      {inf, 64, "+Inf"},
      {-inf, 64, "-Inf"},
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(3.4028235e38f), 32, "3.4028235e+38"},
      {static_cast<double>(16777216.0f), 32, "1.6777216e+07"},
      {static_cast<double>(0.1f), 64, "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(gofmt::floatV(c.v, c.bits), c.want) << c.want;
}

// A precision of -1 asks for the shortest text that reads back to the same value. For 'g' it
// counts significant digits: 1234 at 3 needs an exponent, 100 at 5 does not, and 0 is taken as 1.
// A negative value rounded to zero keeps its sign.
TEST(GoFloat, FormatsWithPrecision) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {1.5, 'f', 6, "1.500000"},
      {-0.0000001, 'f', 6, "-0.000000"},
      {2.675, 'f', 2, "2.67"},  // 2.67499999... in binary
      {0.125, 'f', 2, "0.12"},  // an exact tie rounds to even
      {0.375, 'f', 2, "0.38"},
      {1e20, 'f', -1, "100000000000000000000"},
      {0.000001, 'f', -1, "0.000001"},
      {123456, 'e', 3, "1.235e+05"},
      {1, 'e', 3, "1.000e+00"},
      {1e6, 'e', -1, "1e+06"},
      {1.0, 'g', 3, "1"},
      {1.5, 'g', 5, "1.5"},
      {100, 'g', 5, "100"},
      {1234, 'g', 3, "1.23e+03"},
      {0.000012345, 'g', 3, "1.23e-05"},
      {123.456, 'g', 0, "1e+02"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gofmt::formatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << " " << c.prec;
}

// Below a second a single unit with a fraction is used; from a second on come hours, minutes and
// seconds, with zeros written after the first unit, as in 1h0m0s. The smallest int64 is covered
// because its magnitude does not fit in a positive int64.
TEST(GoDuration, ToText) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {999999999ns, "999.999999ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {3661s, "1h1m1s"},
      {2h + 45min + 30500ms, "2h45m30.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(gofmt::duration(c.d), c.want);
}

// Parts add up, even with a unit repeated, so 1h1h is 2h. Only zero may go without a unit. The
// negative limit must parse although its digits are one above the positive maximum.
TEST(GoDuration, FromText) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"10s", 10s},
      {"+5m", 5min},
      {"1m30s", 90s},
      {"-1.5h", -90min},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3µs", 3us},  // micro sign
      {"3μs", 3us},  // Greek mu
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1h", 2h},
      {"1.9999999999s", 1999999999ns},  // fractions below a nanosecond are cut, not rounded
      {"0.1ns", 0ns},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = gofmt::parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A unit runs up to the next digit or point, so "5 s" has the unit " s" and "1e3s" the unit "e".
// Values past int64 nanoseconds are invalid: 2562048h is just over the limit of about 2562047h47m.
// Non-ASCII bytes are shown one by one as \x escapes in these messages.
TEST(GoDuration, RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"1e3s", "time: unknown unit \"e\" in duration \"1e3s\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1秒", "time: unknown unit \"\\xe7\\xa7\\x92\" in duration \"1\\xe7\\xa7\\x92\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = gofmt::parseDuration(c.in);
    // Stops the test here, as a parsed value would have no error to read.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Covers a nanosecond next to 100 hours and a negative value, -1h2m3.004005006s, so that no part
// or sign is lost on the way through text.
TEST(GoDuration, RoundTrips) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{1ns, 1234567ns, 59s, 61min, 100h + 1ns, -3723004005006ns}) {
    auto back = gofmt::parseDuration(gofmt::duration(d));
    ASSERT_TRUE(back.has_value()) << gofmt::duration(d);
    EXPECT_EQ(*back, d);
  }
}

TEST(GoText, Quote) {
  struct Case {
    // A std::string, since one input starts with a NUL byte that would end a C string.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"中文☃", "\"中文☃\""},
      {"\xff", "\"\\xff\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},
      {"\u00a0\u0085\u200b\ufeff", "\"\\u00a0\\u0085\\u200b\\ufeff\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(gofmt::quote(c.in), c.want) << ::testing::PrintToString(c.in);
}

// bytesV prints decimal numbers, the hex forms two digits per byte, so 10 is 0a. Without bytes
// bytesV still writes its brackets, hexSpaced nothing.
TEST(GoText, Bytes) {
  const uint8_t b[] = {0, 10, 100, 255};
  EXPECT_EQ(gofmt::bytesV(b), "[0 10 100 255]");
  EXPECT_EQ(gofmt::hexSpaced(b), "00 0a 64 ff");
  EXPECT_EQ(gofmt::hexUpper(b), "000A64FF");
  EXPECT_EQ(gofmt::hexLower(b), "000a64ff");
  EXPECT_EQ(gofmt::bytesV({}), "[]");
  EXPECT_EQ(gofmt::hexSpaced({}), "");
}

}  // namespace
