// The JSON float writer takes a fast path for everyday magnitudes; it must
// write exactly what the general Go-form formatter writes.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "common/json/forms.h"

TEST(JsonFloatFastPath, AgreesWithTheGeneralFormatter) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> exponent(-6.5, 15.5);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    double v = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
    if (i % 3 == 0) v = std::round(v);              // integral readings are the common case
    if (i % 7 == 0) v = std::round(v * 100) / 100;  // two-decimal readings too
    if (i % 2 == 0) v = -v;
    std::string fast;
    jsonw::appendJsonFloat(fast, v);
    double a = std::fabs(v);
    std::string general = gofmt::formatFloat(v, (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f', -1, 64);
    if (general.find("e-0") != std::string::npos) general.erase(general.find("e-0") + 2, 1);
    ASSERT_EQ(fast, general) << "value " << v;
  }
  for (double v : {1e-6, 0.1, 0.3, 1.0, 999999999999999.9, 1e15 - 1, -0.0, 0.0, 123456.789}) {
    std::string fast;
    jsonw::appendJsonFloat(fast, v);
    EXPECT_EQ(fast, gofmt::formatFloat(v, 'f', -1, 64)) << v;
  }
}
