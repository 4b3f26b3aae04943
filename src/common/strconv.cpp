/*
 * Reads numbers and booleans by checking the spelling first and converting afterwards. Floats go
 * to the C library only once their form is accepted, so its looser rules (leading spaces, trailing
 * text) never apply. Integers are built digit by digit, with the limit tested before each step.
 * Errors quote the whole input, sign included, even where the check ran on the part after the
 * sign.
 */
#include "common/strconv.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/ascii.h"
#include "common/gofmt.h"

namespace strconv {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The empty text is refused here, which also makes a lone "-" a syntax error in parseInt.
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// Removes a leading '+' or '-'; true for '-'.
bool takeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool negative = s[0] == '-';
  s.remove_prefix(1);
  return negative;
}

bool isHexForm(std::string_view body) {
  return body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
}

// Mantissa digits with at most one point, then (required for hexadecimal) an
// exponent marker, an optional sign and decimal digits.
bool wellFormed(std::string_view body, bool hex) {
  bool sawDigit = false, sawExp = false;
  // Hexadecimal bodies start after "0x", so "0x" alone has no digit and fails.
  for (size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    const char c = body[i];
    const bool digit = hex ? isHexDigit(c) : isDigit(c);
    // Tested before the exponent marker because 'e' is a digit in hexadecimal. After the marker
    // only decimal digits pass, through the last branch.
    if (digit && !sawExp) {
      sawDigit = true;
    } else if (c == '.' && !sawExp) {
    } else if (!sawExp && (hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E'))) {
      sawExp = true;
      // Steps over the exponent's sign, so that the next line refuses both "1e" and "1e+".
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      if (i + 1 >= body.size()) return false;
    } else if (!(sawExp && isDigit(c))) {
      return false;
    }
  }
  return sawDigit && (!hex || sawExp) && std::count(body.begin(), body.end(), '.') <= 1;
}

bool negativeExponent(std::string_view body, bool hex) {
  // Hexadecimal looks for 'p' alone, since an 'e' there belongs to the mantissa.
  const auto e = body.find_first_of(hex ? "pP" : "eE");
  return e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
}

}  // namespace

common::Error syntaxError(std::string_view fn, std::string_view s) {
  return common::Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, gofmt::quote(s)));
}

common::Error rangeError(std::string_view fn, std::string_view s) {
  return common::Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, gofmt::quote(s)));
}

common::Result<double> parseFloat(std::string_view s, int bits, FloatSyntax syntax) {
  std::string_view body = s;
  const bool negative = takeSign(body);
  // The words must be matched before wellFormed, which would refuse their letters.
  if (common::asciiEqualFold(body, "inf") || common::asciiEqualFold(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Equal sizes mean that no sign was removed, so "+nan" goes on to fail as a syntax error.
  if (common::asciiEqualFold(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();

  const bool hex = syntax.hexForms && isHexForm(body);
  if (!wellFormed(body, hex)) return common::fail(syntaxError("ParseFloat", s));

  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string text(s);
  errno = 0;
  const double v = bits == 32 ? std::strtof(text.c_str(), nullptr) : std::strtod(text.c_str(), nullptr);
  // Written infinities have already returned, so an infinite result here means overflow.
  const bool overflow = std::isinf(v);
  // ERANGE tells "1e-400" from a true "0". A tiny result that is not zero is returned as it is,
  // even if ERANGE is set.
  const bool underflow = v == 0 && errno == ERANGE;
  if (!overflow && !underflow) return v;
  const double zero = negative ? -0.0 : 0.0;
  switch (syntax.outOfRange) {
    case OutOfRange::Go:
      if (overflow) return common::fail(rangeError("ParseFloat", s));
      return zero;
    case OutOfRange::ZeroIfNegativeExponent:
      if (negativeExponent(body, hex)) return zero;
      return common::fail(rangeError("ParseFloat", s));
  }
  return v;
}

common::Result<uint64_t> parseUint(std::string_view s, int bits) {
  if (!allDigits(s)) return common::fail(syntaxError("ParseUint", s));
  // Shifting by 64 would be undefined, hence the separate case; 8 bits give 255.
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With max 255 and v = 25, the digit 5 passes
    // (250 / 10 = 25) and 6 fails (249 / 10 = 24).
    if (v > (max - d) / 10) return common::fail(rangeError("ParseUint", s));
    v = v * 10 + d;
  }
  return v;
}

common::Result<int64_t> parseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  const bool negative = takeSign(digits);
  if (!allDigits(digits)) return common::fail(syntaxError("ParseInt", s));
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return common::fail(rangeError("ParseInt", s));
    v = v * 10 + d;
  }
  // The loop allows |min| for either sign; for 8 bits "-128" stands and "128" is refused here.
  if (!negative && v > limit - 1) return common::fail(rangeError("ParseInt", s));
  // Negated while unsigned, because the magnitude of the smallest value does not fit the signed
  // type.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

common::Result<bool> parseBool(std::string_view s) {
  // Exact spellings without case folding: "tRUE" fails.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return common::fail(syntaxError("ParseBool", s));
}

}  // namespace strconv
