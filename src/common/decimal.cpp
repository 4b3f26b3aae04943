/*
 * Computes exactly on numbers held as a big-integer coefficient and a power-of-ten exponent, and
 * converts them from and to binary floats and text. Sums and comparisons first bring both operands
 * to the smaller exponent, while products just add the exponents. Division and rounding scale to
 * an integer ratio and share one routine that rounds it. Floats come in through their shortest
 * scientific text and go out through a text parse. Results are not normalised, so equal values may
 * differ in coefficient and exponent, as 1e1 and 10e0 do.
 */
#include "common/decimal.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common {

namespace {

using Int = Decimal::Int;

const Int& pow10(uint32_t n) {
  static const std::array<Int, 40> table = [] {
    std::array<Int, 40> t;
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  // Powers up to 10^39 come from the table. A larger one is written to a per-thread value, so the
  // returned reference holds its number only until the next such call on the same thread.
  if (n < table.size()) return table[n];
  thread_local Int big;
  big = boost::multiprecision::pow(Int(10), n);
  return big;
}

// Both coefficients brought to the smaller exponent.
struct Aligned {
  Int a, b;
  int32_t exp;
};

Aligned align(const Decimal& x, const Decimal& y) {
  if (x.exponent() == y.exponent()) return {x.coefficient(), y.coefficient(), x.exponent()};
  // The operand with the larger exponent is scaled up, which loses no digits: 2e0 and 15e-1 become
  // 20 and 15 at exponent -1.
  if (x.exponent() > y.exponent())
    return {x.coefficient() * pow10(static_cast<uint32_t>(x.exponent() - y.exponent())), y.coefficient(), y.exponent()};
  return {x.coefficient(), y.coefficient() * pow10(static_cast<uint32_t>(y.exponent() - x.exponent())), x.exponent()};
}

// num / den rounded to an integer, halves away from zero.
Int divRoundHalfAway(const Int& num, const Int& den) {
  Int q, r;
  // The quotient is cut toward zero, so twice the remainder's size is compared with the divisor's:
  // -25 / 10 gives q -2 and r -5, and since 10 >= 10, q moves on to -3.
  boost::multiprecision::divide_qr(num, den, q, r);
  if (!r.is_zero()) {
    Int twice = r;
    twice *= 2;
    if (twice.sign() < 0) twice.backend().negate();
    Int d = den;
    if (d.sign() < 0) d.backend().negate();
    // The direction comes from the operands' signs because q may be 0 and carry none, as for -6 /
    // 10.
    if (twice >= d) q += (num.sign() == den.sign()) ? 1 : -1;
  }
  return q;
}

// Shortest scientific text ("1.2345e-07") to coefficient and exponent.
ShortestDecimal fromScientific(std::string_view s) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  int64_t coef = 0;
  int digitsAfterPoint = 0;
  bool afterPoint = false;
  for (char c : s.substr(0, e)) {
    if (c == '.') {
      afterPoint = true;
      continue;
    }
    coef = coef * 10 + (c - '0');
    if (afterPoint) ++digitsAfterPoint;
  }
  int exp = 0;
  if (e != std::string_view::npos) {
    auto tail = s.substr(e + 1);
    // from_chars accepts a minus sign but not a plus.
    if (!tail.empty() && tail[0] == '+') tail.remove_prefix(1);
    std::from_chars(tail.data(), tail.data() + tail.size(), exp);
  }
  // Digits after the point are taken off the exponent: "1.2345e-07" gives 12345 and -7 - 4 = -11.
  return {neg ? -coef : coef, static_cast<int64_t>(exp) - digitsAfterPoint};
}

template <class Float>
ShortestDecimal shortestOf(Float v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return fromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

}  // namespace

ShortestDecimal shortestDecimal(double v) { return shortestOf(v); }
ShortestDecimal shortestDecimal(float v) { return shortestOf(v); }

Decimal Decimal::fromDouble(double v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  const ShortestDecimal d = shortestDecimal(v);
  return Decimal(Int(d.coefficient), static_cast<int32_t>(d.exponent));
}

Decimal Decimal::fromFloat(float v) {
  if (!std::isfinite(v) || v == 0) return Decimal();
  const ShortestDecimal d = shortestDecimal(v);
  return Decimal(Int(d.coefficient), static_cast<int32_t>(d.exponent));
}

Result<Decimal> Decimal::parse(std::string_view text) {
  auto bad = [&] { return fail("can't convert " + std::string(text) + " to decimal"); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Int coef = 0;
  int64_t exp = 0;
  bool any = false, point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (point) return bad();
      point = true;
    } else if (c >= '0' && c <= '9') {
      coef = coef * 10 + (c - '0');
      any = true;
      // The point is absorbed by the exponent and trailing zeros stay in the coefficient: "12.50"
      // is held as 1250e-2.
      if (point) --exp;
    } else {
      break;
    }
  }
  // At least one digit is required, on either side of the point: ".5" and "5." pass, "." and "-"
  // do not.
  if (!any) return bad();
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return bad();
    auto tail = s.substr(i + 1);
    if (!tail.empty() && tail[0] == '+') tail.remove_prefix(1);
    int64_t e = 0;
    auto r = std::from_chars(tail.data(), tail.data() + tail.size(), e);
    // The exponent has to fill the rest of the text, so "1e" and "1e5x" both fail.
    if (tail.empty() || r.ec != std::errc() || r.ptr != tail.data() + tail.size()) return bad();
    exp += e;
  }
  if (exp < INT32_MIN || exp > INT32_MAX) return bad();
  return Decimal(neg ? Int(-coef) : coef, static_cast<int32_t>(exp));
}

Decimal Decimal::operator+(const Decimal& o) const {
  auto al = align(*this, o);
  return Decimal(al.a + al.b, al.exp);
}

Decimal Decimal::operator-(const Decimal& o) const {
  auto al = align(*this, o);
  return Decimal(al.a - al.b, al.exp);
}

Decimal Decimal::operator*(const Decimal& o) const { return Decimal(coef_ * o.coef_, exp_ + o.exp_); }

Decimal Decimal::operator/(const Decimal& o) const {
  if (o.coef_.is_zero()) return Decimal();
  // this / o scaled by 10^places, as an integer ratio.
  int64_t k = static_cast<int64_t>(exp_) - o.exp_ + kDivisionPlaces;
  // With k = exp_ - o.exp_ + 16, num * 10^k / den is the quotient counted in units of 10^-16. A
  // negative k scales the denominator instead, so both sides stay integers. For 1 / 3, k is 16 and
  // the result is 3333333333333333e-16.
  Int num = coef_, den = o.coef_;
  if (k >= 0)
    num *= pow10(static_cast<uint32_t>(k));
  else
    den *= pow10(static_cast<uint32_t>(-k));
  return Decimal(divRoundHalfAway(num, den), -kDivisionPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  const int64_t p = places;
  // The value has no digits beyond the wanted place, so it is returned as it is, without zeros
  // added.
  if (exp_ >= -p) return *this;
  // Number of digits to remove: 125e-2 rounded to one place drops 1, and 125 / 10 rounds to 13,
  // giving 13e-1.
  const int64_t drop = -p - exp_;
  // Dropping more digits than the coefficient has (its bit count bounds its
  // digit count) leaves less than half a unit: zero. This also keeps absurd
  // place counts from building enormous powers of ten.
  if (coef_.is_zero() || drop > static_cast<int64_t>(boost::multiprecision::msb(coef_ < 0 ? Int(-coef_) : coef_)) + 1)
    return Decimal();
  return Decimal(divRoundHalfAway(coef_, pow10(static_cast<uint32_t>(drop))), static_cast<int32_t>(-p));
}

int Decimal::compare(const Decimal& o) const {
  int sa = coef_.sign(), sb = o.coef_.sign();
  // Signs settle what they can first, since aligning operands with distant exponents would build a
  // huge power of ten.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  auto al = align(*this, o);
  return al.a < al.b ? -1 : (al.a > al.b ? 1 : 0);
}

double Decimal::toDouble() const {
  // The text "<coefficient>e<exponent>" read back by a correctly rounding
  // parser gives the nearest double.
  std::string s;
  if (coef_ >= INT64_MIN && coef_ <= INT64_MAX) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(coef_));
    s.assign(buf, r.ptr);
  } else {
    s = coef_.str();
  }
  s += 'e';
  s += std::to_string(exp_);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars leaves d unchanged when the value is out of range, so the result has to be chosen
  // here.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinity or zero with the sign. Which of the
    // two follows from the magnitude, not from the exponent alone: the
    // results of division carry a negative exponent whatever their size.
    const size_t digits = s.find('e') - (coef_.sign() < 0 ? 1 : 0);
    // The value lies below 10^(exp_ + digits), so a sum of zero or less puts it below 1, and it
    // can only have been too small: 1e-400 gives -400 + 1 = -399.
    const bool tiny = static_cast<int64_t>(exp_) + static_cast<int64_t>(digits) <= 0;
    if (tiny) return coef_.sign() < 0 ? -0.0 : 0.0;
    return coef_.sign() < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  return d;
}

std::string Decimal::toString() const {
  if (coef_.is_zero()) return "0";
  std::string digits = Int(abs(coef_)).str();
  std::string out = coef_.sign() < 0 ? "-" : "";
  if (exp_ >= 0) return out + digits + std::string(static_cast<size_t>(exp_), '0');
  // Widened before negating, because the negative of INT32_MIN does not fit 32 bits.
  size_t frac = static_cast<size_t>(-static_cast<int64_t>(exp_));
  // Zeros go in front until one digit is left for the integer part: 5e-3 becomes "0005", split
  // into "0" and "005".
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  std::string intPart = digits.substr(0, digits.size() - frac);
  std::string fracPart = digits.substr(digits.size() - frac);
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  out += intPart;
  if (!fracPart.empty()) out += "." + fracPart;
  return out;
}

}  // namespace common
