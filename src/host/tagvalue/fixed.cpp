#include "host/tagvalue/fixed.h"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <system_error>

#include "common/decimal.h"

namespace tagvalue {

namespace {

using Coef = Fixed::Coef;

// Coefficients stay within ±10^38, below the 128-bit limit (1.7 × 10^38),
// so that negating, doubling a remainder's bound and the overflow tests
// stay simple.
constexpr int kMaxPow = 38;

constexpr std::array<Coef, kMaxPow + 1> kPow10 = [] {
  std::array<Coef, kMaxPow + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= kMaxPow; ++i) t[i] = t[i - 1] * 10;
  return t;
}();

constexpr Coef kLimit = kPow10[kMaxPow];

// Exponents far from the doubles' range are left to Decimal: the double of
// such a value is zero or infinite, and Decimal's text round trip decides
// which.
constexpr int64_t kMaxExponent = 280;

Coef absOf(Coef c) { return c < 0 ? -c : c; }

// num / den to an integer, halves away from zero; both within the limit.
Coef divRoundHalfAway(Coef num, Coef den) {
  Coef q = num / den;
  Coef r = num % den;
  if (r != 0) {
    const Coef ar = absOf(r), ad = absOf(den);
    if (ar >= ad - ar) q += ((num < 0) == (den < 0)) ? 1 : -1;
  }
  return q;
}

int digitCount(Coef a) {
  int n = 1;
  while (n <= kMaxPow && a >= kPow10[n]) ++n;
  return n;
}

}  // namespace

Fixed FixedCalc::checked(Coef c, int64_t e) {
  if (c == 0) return Fixed();
  if (absOf(c) > kLimit) {
    ok = false;
    return Fixed();
  }
  // The value's decimal magnitude, bounded so that toDouble stays inside the
  // range where the nearest double is an ordinary one.
  const int64_t magnitude = e + digitCount(absOf(c));
  if (magnitude > kMaxExponent || magnitude < -kMaxExponent) {
    ok = false;
    return Fixed();
  }
  return Fixed(c, static_cast<int32_t>(e));
}

Fixed FixedCalc::fromDouble(double v) {
  if (!std::isfinite(v) || v == 0) return Fixed();
  const common::ShortestDecimal d = common::shortestDecimal(v);
  return checked(d.coefficient, d.exponent);
}

Fixed FixedCalc::fromFloat(float v) {
  if (!std::isfinite(v) || v == 0) return Fixed();
  const common::ShortestDecimal d = common::shortestDecimal(v);
  return checked(d.coefficient, d.exponent);
}

namespace {

// a's coefficient brought down to exponent `to` (≤ a's exponent); false when
// it would not fit.
bool scaledTo(const Fixed& a, int32_t to, Coef& out) {
  const int64_t d = static_cast<int64_t>(a.exponent()) - to;
  if (a.isZero()) {
    out = 0;
    return true;
  }
  if (d > kMaxPow) return false;
  Coef r;
  if (__builtin_mul_overflow(a.coefficient(), kPow10[d], &r) || absOf(r) > kLimit) return false;
  out = r;
  return true;
}

}  // namespace

Fixed FixedCalc::add(const Fixed& a, const Fixed& b) {
  if (!ok) return Fixed();
  if (a.isZero()) return b;
  if (b.isZero()) return a;
  const int32_t e = a.exponent() < b.exponent() ? a.exponent() : b.exponent();
  Coef x, y;
  if (!scaledTo(a, e, x) || !scaledTo(b, e, y)) {
    ok = false;
    return Fixed();
  }
  Coef sum;
  if (__builtin_add_overflow(x, y, &sum)) {
    ok = false;
    return Fixed();
  }
  return checked(sum, e);
}

Fixed FixedCalc::sub(const Fixed& a, const Fixed& b) { return add(a, Fixed(-b.coefficient(), b.exponent())); }

Fixed FixedCalc::mul(const Fixed& a, const Fixed& b) {
  if (!ok) return Fixed();
  Coef r;
  if (__builtin_mul_overflow(a.coefficient(), b.coefficient(), &r)) {
    ok = false;
    return Fixed();
  }
  return checked(r, static_cast<int64_t>(a.exponent()) + b.exponent());
}

Fixed FixedCalc::div(const Fixed& a, const Fixed& b) {
  constexpr int kPlaces = 16;
  if (!ok || b.isZero()) return Fixed();
  if (a.isZero()) return Fixed();
  const int64_t k = static_cast<int64_t>(a.exponent()) - b.exponent() + kPlaces;
  Coef num = a.coefficient(), den = b.coefficient();
  Coef* grown = k >= 0 ? &num : &den;
  const int64_t shift = k >= 0 ? k : -k;
  if (shift > kMaxPow || __builtin_mul_overflow(*grown, kPow10[shift], grown) || absOf(*grown) > kLimit) {
    ok = false;
    return Fixed();
  }
  return checked(divRoundHalfAway(num, den), -kPlaces);
}

Fixed FixedCalc::round(const Fixed& a, int32_t places) {
  if (!ok) return Fixed();
  const int64_t p = places;
  if (a.exponent() >= -p) return a;
  const int64_t drop = -p - a.exponent();
  // Dropping more digits than the coefficient can have leaves less than half
  // a unit: zero.
  if (a.isZero() || drop > kMaxPow) return Fixed();
  return checked(divRoundHalfAway(a.coefficient(), kPow10[drop]), -p);
}

double FixedCalc::toDouble(const Fixed& a) {
  if (a.isZero()) return 0;
  Coef c = a.coefficient();
  int64_t e = a.exponent();
  char buf[64];
  char* p = buf + 44;  // the digits end here
  char* end = p;
  if (c >= INT64_MIN && c <= INT64_MAX) {
    int64_t m = static_cast<int64_t>(c);
    while (m % 10 == 0) {
      m /= 10;
      ++e;
    }
    // Both the digits and the power of ten are exact doubles: one
    // multiplication or division rounds correctly, as the parser would.
    const uint64_t am = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    if (am <= (uint64_t{1} << 53) && e >= -22 && e <= 22) {
      static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const double d = e >= 0 ? static_cast<double>(am) * kExact[e] : static_cast<double>(am) / kExact[-e];
      return m < 0 ? -d : d;
    }
    p = buf;
    end = std::to_chars(buf, buf + 44, m).ptr;
  } else {
    // Two halves of at most 19 digits each, one wide division.
    constexpr uint64_t kHalf = 10000000000000000000ULL;
    const Coef ac = absOf(c);
    const uint64_t hi = static_cast<uint64_t>(ac / kHalf), lo = static_cast<uint64_t>(ac % kHalf);
    p = buf;
    if (c < 0) *p++ = '-';
    p = std::to_chars(p, buf + 44, hi).ptr;
    char low[20];
    char* lowEnd = std::to_chars(low, low + sizeof low, lo).ptr;
    const size_t n = static_cast<size_t>(lowEnd - low);
    for (size_t i = n; i < 19; ++i) *p++ = '0';
    for (size_t i = 0; i < n; ++i) *p++ = low[i];
    end = p;
    p = buf;
  }
  // "<digits>e<exponent>" read back by a correctly rounding parser.
  *end++ = 'e';
  end = std::to_chars(end, buf + sizeof buf, e).ptr;
  double d = 0;
  auto r = std::from_chars(p, end, d);
  if (r.ec != std::errc()) {
    ok = false;
    return 0;
  }
  return d;
}

int FixedCalc::compare(const Fixed& a, const Fixed& b) {
  const int sa = a.sign(), sb = b.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Aligned to the smaller exponent; the side that does not fit there is
  // the larger in magnitude.
  const int32_t e = a.exponent() < b.exponent() ? a.exponent() : b.exponent();
  Coef x, y;
  const bool fitA = scaledTo(a, e, x), fitB = scaledTo(b, e, y);
  if (!fitA) return sa;  // |a| > |b|
  if (!fitB) return -sa;
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace tagvalue
