#include "host/tagvalue/number.h"

namespace tagvalue {

namespace {

common::Decimal::Int wideCoefficient(Fixed::Coef c) {
  using U = unsigned __int128;
  const U magnitude = c < 0 ? U(0) - static_cast<U>(c) : static_cast<U>(c);
  common::Decimal::Int r = static_cast<uint64_t>(magnitude >> 64);
  r <<= 64;
  r += static_cast<uint64_t>(magnitude);
  return c < 0 ? common::Decimal::Int(-r) : r;
}

}  // namespace

common::Decimal decimalOf(const Number& n) {
  if (n.wide) return *n.wide;
  return common::Decimal(wideCoefficient(n.small.coefficient()), n.small.exponent());
}

Number Calc::keep(common::Decimal d) {
  wentWide_ = true;
  room_.push_front(std::move(d));
  return Number{Fixed(), &room_.front()};
}

Number Calc::fromDouble(double v) {
  FixedCalc k;
  const Fixed f = k.fromDouble(v);
  if (k.ok && !wideOnly_) return Number{f};
  return keep(common::Decimal::fromDouble(v));
}

Number Calc::fromFloat(float v) {
  FixedCalc k;
  const Fixed f = k.fromFloat(v);
  if (k.ok && !wideOnly_) return Number{f};
  return keep(common::Decimal::fromFloat(v));
}

Number Calc::fromInt(int64_t v) {
  if (!wideOnly_) return Number{FixedCalc().fromInt(v)};
  return keep(common::Decimal::fromInt(v));
}

Number Calc::fromUint(uint64_t v) {
  if (!wideOnly_) return Number{FixedCalc().fromUint(v)};
  return keep(common::Decimal::fromUint(v));
}

template <class Inline, class Wide>
Number Calc::binary(const Number& a, const Number& b, Inline run, Wide wide) {
  if (!a.wide && !b.wide && !wideOnly_) {
    FixedCalc k;
    const Fixed r = run(k, a.small, b.small);
    if (k.ok) return Number{r};
  }
  return keep(wide(decimalOf(a), decimalOf(b)));
}

Number Calc::add(const Number& a, const Number& b) {
  return binary(
      a, b, [](FixedCalc& k, const Fixed& x, const Fixed& y) { return k.add(x, y); },
      [](const common::Decimal& x, const common::Decimal& y) { return x + y; });
}

Number Calc::sub(const Number& a, const Number& b) {
  return binary(
      a, b, [](FixedCalc& k, const Fixed& x, const Fixed& y) { return k.sub(x, y); },
      [](const common::Decimal& x, const common::Decimal& y) { return x - y; });
}

Number Calc::mul(const Number& a, const Number& b) {
  return binary(
      a, b, [](FixedCalc& k, const Fixed& x, const Fixed& y) { return k.mul(x, y); },
      [](const common::Decimal& x, const common::Decimal& y) { return x * y; });
}

Number Calc::div(const Number& a, const Number& b) {
  return binary(
      a, b, [](FixedCalc& k, const Fixed& x, const Fixed& y) { return k.div(x, y); },
      [](const common::Decimal& x, const common::Decimal& y) { return x / y; });
}

Number Calc::round(const Number& a, int32_t places) {
  if (!a.wide && !wideOnly_) {
    FixedCalc k;
    const Fixed r = k.round(a.small, places);
    if (k.ok) return Number{r};
  }
  return keep(decimalOf(a).Round(places));
}

double Calc::toDouble(const Number& a) {
  if (!a.wide && !wideOnly_) {
    FixedCalc k;
    const double d = k.toDouble(a.small);
    if (k.ok) return d;
  }
  return decimalOf(a).toDouble();
}

int Calc::compare(const Number& a, const Number& b) {
  if (!a.wide && !b.wide) return FixedCalc::compare(a.small, b.small);
  return decimalOf(a).compare(decimalOf(b));
}

bool Calc::isZero(const Number& a) { return a.wide ? a.wide->isZero() : a.small.isZero(); }

}  // namespace tagvalue
