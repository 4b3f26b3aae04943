/*
 * Writes bytes, floats, durations and quoted strings as Go's standard library prints them, and
 * reads Go's duration text. A float is first reduced to a digit string and the position of its
 * decimal point; formatFloat then chooses the layout with or without an exponent. Durations are
 * counted in nanoseconds in both directions, and bad input comes back as an error that quotes the
 * original text. String quoting walks the UTF-8 characters and escapes those that isPrintRune
 * refuses. The functions share no mutable state.
 */
#include "common/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/hex.h"
#include "common/utf8.h"

namespace gofmt {

namespace {

// Shortest decimal digits of v (|v| > 0, finite) and the decimal point
// position: value = 0.d1d2d3... * 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

Digits shortestDigits(double v, int bitSize) {
  char buf[64];
  std::to_chars_result r;
  // The width decides which digits are needed: 0.1f gives "1" as a float, but 0.10000000149011612
  // once treated as a double.
  if (bitSize == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  }
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e))
    if (c != '.') out.d.push_back(c);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // The text has one digit before the point while dp counts from 0.d1d2d3, hence the extra one:
  // 1234.5 is 1.2345e+03, so d is "12345" and dp is 4.
  out.dp = exp + 1;
  return out;
}

// Digits rounded to a fixed count (for precision given): uses printf which
// rounds correctly on glibc.
Digits fixedDigits(double v, int significant) {
  char buf[512];
  // %e counts only the digits after the point, so one is taken off for the digit before it.
  std::snprintf(buf, sizeof buf, "%.*e", significant - 1, std::fabs(v));
  std::string_view s(buf);
  auto e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e))
    if (c != '.') out.d.push_back(c);
  out.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  // Trailing zeros carry nothing: %e pads them back, %g leaves them out.
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  return out;
}

std::string layoutE(const Digits& dg, int prec, char e) {
  std::string s;
  s.push_back(dg.d.empty() ? '0' : dg.d[0]);
  // A negative precision writes the digits held and nothing more; otherwise missing places are
  // filled with zeros.
  int frac = prec < 0 ? static_cast<int>(dg.d.size()) - 1 : prec;
  if (frac > 0) {
    s.push_back('.');
    for (int i = 1; i <= frac; ++i) s.push_back(i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0');
  }
  int exp = dg.d.empty() || dg.d == "0" ? 0 : dg.dp - 1;
  s.push_back(e);
  s.push_back(exp < 0 ? '-' : '+');
  int a = std::abs(exp);
  // The exponent has at least two digits, as in 1e+06.
  if (a < 10) s.push_back('0');
  s += std::to_string(a);
  return s;
}

std::string layoutF(const Digits& dg, int prec) {
  std::string s;
  if (dg.dp > 0) {
    // Places before the point that have no digit become zeros: "12" with dp 4 prints 1200.
    for (int i = 0; i < dg.dp; ++i) s.push_back(i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0');
  } else {
    s.push_back('0');
  }
  int frac = prec;
  if (prec < 0) frac = std::max(0, static_cast<int>(dg.d.size()) - dg.dp);
  if (frac > 0) {
    s.push_back('.');
    for (int i = 0; i < frac; ++i) {
      // The index is negative while the places lie before the first digit, and those print as
      // zeros: "5" with dp -2 gives 0.005.
      int j = dg.dp + i;
      s.push_back(j >= 0 && j < static_cast<int>(dg.d.size()) ? dg.d[j] : '0');
    }
  }
  return s;
}

}  // namespace

std::string bytesV(Bytes b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s += std::to_string(b[i]);
  }
  s.push_back(']');
  return s;
}

static std::string hexWith(Bytes b, common::HexCase letters, char separator) {
  std::string s;
  common::appendHex(s, b, letters, separator);
  return s;
}

std::string hexSpaced(Bytes b) { return hexWith(b, common::HexCase::Lower, ' '); }
std::string hexUpper(Bytes b) { return hexWith(b, common::HexCase::Upper, '\0'); }
std::string hexLower(Bytes b) { return hexWith(b, common::HexCase::Lower, '\0'); }

std::string formatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit rather than v < 0, so that negative zero keeps its sign and prints "-0".
  std::string sign = std::signbit(v) ? "-" : "";
  // Narrowed before the zero test, because a tiny double can become 0 as a float.
  if (bitSize == 32) v = static_cast<float>(v);
  Digits dg;
  bool zero = v == 0;
  if (zero) {
    dg.d = "0";
    dg.dp = 1;
  }
  switch (fmt) {
    case 'e':
    case 'E': {
      // A precision of p places after the point means p + 1 significant digits.
      if (!zero) dg = prec < 0 ? shortestDigits(v, bitSize) : fixedDigits(v, prec + 1);
      return sign + layoutE(dg, prec, fmt);
    }
    case 'f': {
      if (prec < 0) {
        if (!zero) dg = shortestDigits(v, bitSize);
        return sign + layoutF(dg, -1);
      }
      char buf[512];
      std::snprintf(buf, sizeof buf, "%.*f", prec, std::fabs(v));
      return sign + buf;
    }
    default: {  // 'g'
      bool shortest = prec < 0;
      if (!zero) dg = shortest ? shortestDigits(v, bitSize) : fixedDigits(v, prec == 0 ? 1 : prec);
      int eprec = shortest ? 6 : (prec == 0 ? 1 : prec);
      if (!shortest && eprec > static_cast<int>(dg.d.size()) && static_cast<int>(dg.d.size()) >= dg.dp)
        eprec = static_cast<int>(dg.d.size());
      int exp = dg.dp - 1;
      if (zero) exp = 0;
      // In shortest form the exponent appears from 1e+06 up and below 0.0001: 123456 and 0.0001
      // print plainly, while 1234567 prints 1.234567e+06 and 0.00001 prints 1e-05.
      if (exp < -4 || exp >= eprec) {
        return sign + layoutE(dg, static_cast<int>(dg.d.size()) - 1, 'e');
      }
      return sign + layoutF(dg, std::max(0, static_cast<int>(dg.d.size()) - dg.dp));
    }
  }
}

std::string floatV(double v, int bitSize) { return formatFloat(v, 'g', -1, bitSize); }

std::string floatF(double v) { return formatFloat(v, 'f', 6); }

std::string duration(std::chrono::nanoseconds d) {
  long long n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned also covers the smallest count, whose magnitude of 2^63 does not fit a
  // long long.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string out;
  auto fracText = [](unsigned long long v, int digits) {
    // v holds `digits` fractional digits; drop trailing zeros.
    std::string f(digits, '0');
    // Filled from the right so that leading zeros survive: 50 with three digits is "050" and ends
    // as ".05".
    for (int i = digits - 1; i >= 0; --i) {
      f[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? std::string() : "." + f;
  };
  // Below one second a single unit carries a fraction, so 1500000 ns prints 1.5ms; from one second
  // on, hours, minutes and seconds are combined.
  if (u < 1000000000ULL) {
    const char* unit;
    int digits;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      unit = "µs";
      digits = 3;
    } else {
      unit = "ms";
      digits = 6;
    }
    unsigned long long div = digits == 3 ? 1000 : 1000000;
    out = std::to_string(u / div) + fracText(u % div, digits) + unit;
  } else {
    unsigned long long secs = u / 1000000000ULL;
    unsigned long long frac = u % 1000000000ULL;
    std::string s = std::to_string(secs % 60) + fracText(frac, 9) + "s";
    unsigned long long mins = secs / 60;
    // Once a larger unit appears, the smaller ones are written even when zero: an hour prints
    // 1h0m0s.
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      unsigned long long hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return (neg ? "-" : "") + out;
}

namespace {

// The time package's quoting in its error texts: bytes of non-ASCII or
// control characters as \xNN, '"' and '\' escaped.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken one at a time, so a multi-byte character yields an escape for each of its
  // bytes.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      common::appendHex(out, std::span(&c, 1));
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Integer arithmetic throughout, as time.ParseDuration does: fractions are
// truncated to whole nanoseconds and any overflow is an invalid duration.
common::Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  // 2^63 is the magnitude of the most negative count and one more than the largest positive one,
  // so it is allowed until the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto bad = [&] { return common::fail("time: invalid duration " + timeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return bad();
    size_t i = 0;
    uint64_t v = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 plus a digit still fits 64 bits and the exact
      // test after it can be trusted to see the real value.
      if (v > kLimit / 10) return bad();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return bad();
    }
    bool pre = i > 0;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        post = true;
        // Digits past the limit are still consumed, so that the unit is looked for after the last
        // of them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;  // further digits cannot matter
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // scale stays 10 to the number of digits kept in f, so f / scale is the fraction.
        scale *= 10;
      }
    }
    // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return bad();
    // The unit runs up to the next digit or point, which is how "1h30m" splits into 1h and 30m.
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !isDigit(s[j])) ++j;
    if (j == i) return common::fail("time: missing unit in duration " + timeQuote(orig));
    std::string_view u = s.substr(i, j - i);
    // Microseconds have two non-ASCII spellings that look alike, one with the micro sign and one
    // with the Greek letter mu.
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "µs" || u == "μs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ULL * 1000000000;
    else if (u == "h")
      unit = 3600ULL * 1000000000;
    else
      return common::fail("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    // Dividing the limit instead of multiplying v keeps the product below from overflowing.
    if (v > kLimit / unit) return bad();
    v *= unit;
    if (f > 0) {
      // The fraction alone goes through double and is cut to whole nanoseconds: for 1.5h, f is 5
      // and scale 10, which adds 1.8e12 to the 3.6e12 of the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return bad();
    }
    total += v;
    if (total > kLimit) return bad();
    s.remove_prefix(j);
  }
  // Negated as unsigned, a total of 2^63 becomes the smallest count; the same total without a
  // minus sign is refused by the next test.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  switch (r) {
    // Spaces other than ' ', and line/paragraph separators.
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2028:
    case 0x2029:
    // Format characters that stand alone.
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0xFEFF:
    case 0x110BD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x600, 0x605},   {0x2000, 0x200F}, {0x202A, 0x202E},   {0x2060, 0x206F},   {0xD800, 0xDFFF},    {0xE000, 0xF8FF},
      {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x1D173, 0x1D17A}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The tables name what is refused; other code points up to 0x10FFFF count as printable.
  for (const auto& range : kNotPrint)
    if (r >= range.lo && r <= range.hi) return false;
  return r <= 0x10FFFF;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = common::utf8Len(s, i);
    if (n == 0) {  // a byte that is not UTF-8 is shown as \xNN
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      // Only one byte is skipped, so a valid character right after a bad byte is still recognised.
      ++i;
      continue;
    }
    char32_t r = c;
    if (n > 1) {
      // The lead byte of an n-byte character starts with n one bits and a zero, so n + 1 bits are
      // masked off: 0xC3 0xA9 gives 3, then 3 * 64 + 0x29 = 0xE9.
      r = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace gofmt
