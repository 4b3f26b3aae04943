/*
 * Does Calc's arithmetic on common::Decimal when the inline way is not taken: operands of either
 * form become Decimals, and each Number result points at a node in the room.
 */
#include "host/tagvalue/number.h"

namespace tagvalue {

namespace {

common::Decimal::Int wideCoefficient(Fixed::Coef c) {
  using U = unsigned __int128;
  // Negated as unsigned, since the most negative 128-bit value has no positive signed counterpart.
  const U magnitude = c < 0 ? U(0) - static_cast<U>(c) : static_cast<U>(c);
  // High half first: 2^64 + 5 gives 1, shifted to 2^64, then 5 is added.
  common::Decimal::Int r = static_cast<uint64_t>(magnitude >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(magnitude);
  return c < 0 ? common::Decimal::Int(-r) : r;
}

}  // namespace

common::Decimal decimalOf(const Number& n) {
  if (n.wide()) return *n.wide();
  const Fixed f = n.small();
  return common::Decimal(wideCoefficient(f.coefficient()), f.exponent());
}

Number Calc::keep(common::Decimal d) {
  wentWide_ = true;
  // Adding a node moves no other, so pointers in earlier Numbers stay valid while the room lives.
  room_.push_front(std::move(d));
  return Number(&room_.front());
}

Number Calc::wide(Op op, const Number& a, const Number& b) {
  const common::Decimal x = decimalOf(a), y = decimalOf(b);
  switch (op) {
    case Op::Add:
      return keep(x + y);
    case Op::Sub:
      return keep(x - y);
    case Op::Mul:
      return keep(x * y);
    case Op::Div:
      break;
  }
  return keep(x / y);
}

Number Calc::wideRound(const Number& a, int32_t places) { return keep(decimalOf(a).Round(places)); }

double Calc::wideDouble(const Number& a) { return decimalOf(a).toDouble(); }

int Calc::wideCompare(const Number& a, const Number& b) { return decimalOf(a).compare(decimalOf(b)); }

}  // namespace tagvalue
