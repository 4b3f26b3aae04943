#pragma once
// Number: the exact decimal the value rules compute on. It is inline (a
// Fixed: 128-bit coefficient, no heap) while a value fits, and wide (a
// common::Decimal of any size) from the operation whose exact result does
// not fit; every operation gives the same value either way, so the rules
// are written once and only their cost depends on the numbers. Readings
// and settings of real devices stay inline; a wide number lives in the room
// of whoever made it (one calculation, or a rule set for its settings).

#include <cstdint>
#include <forward_list>

#include "common/decimal.h"
#include "host/tagvalue/fixed.h"

namespace tagvalue {

class Number {
 public:
  Number() = default;
  explicit Number(const Fixed& f) : c_(f.coefficient()), e_(f.exponent()) {}
  explicit Number(const common::Decimal* wide) : wide_(wide) {}

  // The value while wide() is null.
  Fixed small() const { return Fixed(c_, e_); }
  // Else the value, in someone's room.
  const common::Decimal* wide() const { return wide_; }

 private:
  // A Fixed's parts rather than a Fixed, so that a number takes no more
  // room than a Fixed does (the calculations copy them around).
  Fixed::Coef c_ = 0;
  int32_t e_ = 0;
  const common::Decimal* wide_ = nullptr;
};

// Where wide numbers are kept: nodes that never move. Empty (and free) as
// long as every number stays inline.
using WideRoom = std::forward_list<common::Decimal>;

// One calculation's arithmetic (see common::Decimal for what each operation
// gives). The inline way is written here so that it costs no more than the
// Fixed operation it calls; the wide way is out of line.
class Calc {
 public:
  // `wideOnly`: every result wide, as the reference the inline numbers are
  // held to by the tests.
  explicit Calc(WideRoom& room, bool wideOnly = false) : room_(room), wideOnly_(wideOnly) {}

  // Floats by their shortest round-trip text; not finite gives zero.
  Number fromDouble(double v) {
    if (!wideOnly_) {
      FixedCalc k;
      const Fixed f = k.fromDouble(v);
      if (k.ok) return Number(f);
    }
    return keep(common::Decimal::fromDouble(v));
  }
  Number fromFloat(float v) {
    if (!wideOnly_) {
      FixedCalc k;
      const Fixed f = k.fromFloat(v);
      if (k.ok) return Number(f);
    }
    return keep(common::Decimal::fromFloat(v));
  }
  Number fromInt(int64_t v) { return wideOnly_ ? keep(common::Decimal::fromInt(v)) : Number(Fixed(v, 0)); }
  Number fromUint(uint64_t v) {
    return wideOnly_ ? keep(common::Decimal::fromUint(v)) : Number(Fixed(static_cast<Fixed::Coef>(v), 0));
  }

  Number add(const Number& a, const Number& b) {
    if (bothInline(a, b)) {
      FixedCalc k;
      const Fixed r = k.add(a.small(), b.small());
      if (k.ok) return Number(r);
    }
    return wide(Op::Add, a, b);
  }
  Number sub(const Number& a, const Number& b) {
    if (bothInline(a, b)) {
      FixedCalc k;
      const Fixed r = k.sub(a.small(), b.small());
      if (k.ok) return Number(r);
    }
    return wide(Op::Sub, a, b);
  }
  Number mul(const Number& a, const Number& b) {
    if (bothInline(a, b)) {
      FixedCalc k;
      const Fixed r = k.mul(a.small(), b.small());
      if (k.ok) return Number(r);
    }
    return wide(Op::Mul, a, b);
  }
  // Rounded to 16 places, halves away from zero; a zero divisor gives zero.
  Number div(const Number& a, const Number& b) {
    if (bothInline(a, b)) {
      FixedCalc k;
      const Fixed r = k.div(a.small(), b.small());
      if (k.ok) return Number(r);
    }
    return wide(Op::Div, a, b);
  }
  // Rounded to `places` places, halves away from zero.
  Number round(const Number& a, int32_t places) {
    if (!a.wide() && !wideOnly_) {
      FixedCalc k;
      const Fixed r = k.round(a.small(), places);
      if (k.ok) return Number(r);
    }
    return wideRound(a, places);
  }
  // The nearest double (infinite or zero, with the sign, beyond the range).
  double toDouble(const Number& a) {
    if (!a.wide() && !wideOnly_) {
      FixedCalc k;
      const double d = k.toDouble(a.small());
      if (k.ok) return d;
    }
    return wideDouble(a);
  }

  static int compare(const Number& a, const Number& b) {
    if (!a.wide() && !b.wide()) return FixedCalc::compare(a.small(), b.small());
    return wideCompare(a, b);
  }
  static bool isZero(const Number& a) { return a.wide() ? a.wide()->isZero() : a.small().isZero(); }

  // Whether a number of this calculation had to go wide.
  bool wentWide() const { return wentWide_; }

 private:
  enum class Op : uint8_t { Add, Sub, Mul, Div };
  bool bothInline(const Number& a, const Number& b) const { return !a.wide() && !b.wide() && !wideOnly_; }
  Number keep(common::Decimal d);
  Number wide(Op op, const Number& a, const Number& b);
  Number wideRound(const Number& a, int32_t places);
  static double wideDouble(const Number& a);
  static int wideCompare(const Number& a, const Number& b);

  WideRoom& room_;
  bool wideOnly_;
  bool wentWide_ = false;
};

inline bool operator<(const Number& a, const Number& b) { return Calc::compare(a, b) < 0; }
inline bool operator>(const Number& a, const Number& b) { return Calc::compare(a, b) > 0; }
inline bool operator<=(const Number& a, const Number& b) { return Calc::compare(a, b) <= 0; }
inline bool operator>=(const Number& a, const Number& b) { return Calc::compare(a, b) >= 0; }
inline bool operator==(const Number& a, const Number& b) { return Calc::compare(a, b) == 0; }

// The exact decimal of a number, whichever its form.
common::Decimal decimalOf(const Number& n);

}  // namespace tagvalue
