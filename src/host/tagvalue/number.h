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

struct Number {
  Fixed small;                            // the value while `wide` is null
  const common::Decimal* wide = nullptr;  // else the value, in someone's room
};

// Where wide numbers are kept: nodes that never move. Empty (and free) as
// long as every number stays inline.
using WideRoom = std::forward_list<common::Decimal>;

// One calculation's arithmetic (see common::Decimal for what each operation
// gives).
class Calc {
 public:
  // `wideOnly`: every result wide, as the reference the inline numbers are
  // held to by the tests.
  explicit Calc(WideRoom& room, bool wideOnly = false) : room_(room), wideOnly_(wideOnly) {}

  // Floats by their shortest round-trip text; not finite gives zero.
  Number fromDouble(double v);
  Number fromFloat(float v);
  Number fromInt(int64_t v);
  Number fromUint(uint64_t v);

  Number add(const Number& a, const Number& b);
  Number sub(const Number& a, const Number& b);
  Number mul(const Number& a, const Number& b);
  // Rounded to 16 places, halves away from zero; a zero divisor gives zero.
  Number div(const Number& a, const Number& b);
  // Rounded to `places` places, halves away from zero.
  Number round(const Number& a, int32_t places);
  // The nearest double (infinite or zero, with the sign, beyond the range).
  double toDouble(const Number& a);

  static int compare(const Number& a, const Number& b);
  static bool isZero(const Number& a);

  // Whether a number of this calculation had to go wide.
  bool wentWide() const { return wentWide_; }

 private:
  Number keep(common::Decimal d);
  // `run` on the inline numbers when both are inline and the result fits,
  // else `wide` on their decimals.
  template <class Inline, class Wide>
  Number binary(const Number& a, const Number& b, Inline run, Wide wide);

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
