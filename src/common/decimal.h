#pragma once
// Decimal: an exact decimal number, coefficient × 10^exponent. The tag-value
// rules compute on it so that settings such as 0.1 are exactly one tenth and
// rounding of halves does not depend on binary representation.
//
// Floats become decimals through their shortest round-trip text (0.1 -> 1e-1,
// 0.1f -> 1e-1 too). Division rounds to 16 decimal places, halves away from
// zero. Round(places) rounds halves away from zero; negative places round to
// tens, hundreds and so on. Comparisons are exact.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/error.h"

namespace common {

// The shortest decimal that reads back as the binary value: coefficient
// × 10^exponent. Its digits are those of the shortest round-trip text (at
// most 17 of a double, 9 of a float), so the coefficient fits 64 bits. The
// exact decimals and the tag rules' fixed point both start from it.
struct ShortestDecimal {
  int64_t coefficient = 0;
  int64_t exponent = 0;
};
// v finite and not zero.
ShortestDecimal shortestDecimal(double v);
ShortestDecimal shortestDecimal(float v);

class Decimal {
 public:
  using Int = boost::multiprecision::cpp_int;

  // Places that division keeps.
  static constexpr int32_t kDivisionPlaces = 16;

  Decimal() = default;  // zero
  Decimal(Int coefficient, int32_t exponent) : coef_(std::move(coefficient)), exp_(exponent) {}

  static Decimal fromInt(int64_t v) { return Decimal(Int(v), 0); }
  static Decimal fromUint(uint64_t v) { return Decimal(Int(v), 0); }
  // The shortest text that reads back to the same double. A value that is
  // not finite has no decimal form and gives zero: callers test finiteness
  // first.
  static Decimal fromDouble(double v);
  static Decimal fromFloat(float v);  // shortest text of the float32
  // Decimal text with optional sign, fraction and exponent: "-1.25e-3".
  static Result<Decimal> parse(std::string_view text);

  Decimal operator-() const { return Decimal(-coef_, exp_); }
  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // Quotient rounded to kDivisionPlaces places, halves away from zero.
  // Dividing by zero gives zero; the rules that divide test the divisor first.
  Decimal operator/(const Decimal& o) const;

  // Rounded to `places` decimal places, halves away from zero.
  Decimal Round(int32_t places) const;

  int compare(const Decimal& o) const;  // -1, 0, 1
  bool operator==(const Decimal& o) const { return compare(o) == 0; }
  auto operator<=>(const Decimal& o) const { return compare(o) <=> 0; }

  int sign() const { return coef_.sign(); }
  bool isZero() const { return coef_.is_zero(); }

  // The nearest double.
  double toDouble() const;
  // Plain decimal text without exponent and without trailing zeros: "12.3".
  std::string toString() const;

  const Int& coefficient() const { return coef_; }
  int32_t exponent() const { return exp_; }

 private:
  Int coef_;
  int32_t exp_ = 0;
};

}  // namespace common
