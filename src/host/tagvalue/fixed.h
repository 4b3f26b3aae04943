#pragma once
// Fixed: an exact decimal in a 128-bit coefficient and an exponent, with the
// arithmetic of common::Decimal (exact sum, difference and product; quotient
// rounded to 16 places and rounding, halves away from zero) but without the
// heap. The readings and settings of the value rules fit it almost always;
// an operation whose exact result does not fit marks the calculation spoilt
// rather than give a different number, and the caller then computes again
// on tagvalue::Number, which goes wide where Fixed does not fit.

#include <cstddef>
#include <cstdint>

namespace tagvalue {

class Fixed {
 public:
  using Coef = __int128;

  Fixed() = default;
  Fixed(Coef coefficient, int32_t exponent) : c_(coefficient), e_(exponent) {}

  Coef coefficient() const { return c_; }
  int32_t exponent() const { return e_; }
  int sign() const { return c_ < 0 ? -1 : (c_ > 0 ? 1 : 0); }
  bool isZero() const { return c_ == 0; }

 private:
  Coef c_ = 0;
  int32_t e_ = 0;
};

// One calculation's arithmetic. `ok` turns false, and stays false, as soon
// as an exact result does not fit; the numbers computed after that are
// meaningless and must be thrown away.
class FixedCalc {
 public:
  bool ok = true;

  // Floats by their shortest round-trip text, as Decimal takes them; not
  // finite gives zero, as Decimal gives.
  Fixed fromDouble(double v);
  Fixed fromFloat(float v);
  Fixed fromInt(int64_t v) { return Fixed(v, 0); }
  Fixed fromUint(uint64_t v) { return Fixed(static_cast<Fixed::Coef>(v), 0); }

  Fixed add(const Fixed& a, const Fixed& b);
  Fixed sub(const Fixed& a, const Fixed& b);
  Fixed mul(const Fixed& a, const Fixed& b);
  // Rounded to 16 places; a zero divisor gives zero.
  Fixed div(const Fixed& a, const Fixed& b);
  Fixed round(const Fixed& a, int32_t places);
  // The nearest double.
  double toDouble(const Fixed& a);

  // Exact, and never spoils the calculation.
  static int compare(const Fixed& a, const Fixed& b);

 private:
  Fixed checked(Fixed::Coef c, int64_t e);
};

inline bool operator<(const Fixed& a, const Fixed& b) { return FixedCalc::compare(a, b) < 0; }
inline bool operator>(const Fixed& a, const Fixed& b) { return FixedCalc::compare(a, b) > 0; }
inline bool operator<=(const Fixed& a, const Fixed& b) { return FixedCalc::compare(a, b) <= 0; }
inline bool operator>=(const Fixed& a, const Fixed& b) { return FixedCalc::compare(a, b) >= 0; }
inline bool operator==(const Fixed& a, const Fixed& b) { return FixedCalc::compare(a, b) == 0; }

}  // namespace tagvalue
