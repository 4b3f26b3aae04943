#pragma once
// Go-style text forms. The platform's texts were written with Go's verbs
// ("%v", "% x", "%X", "%g", durations); these helpers render the values the
// same way everywhere so that texts stay byte-exact.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace gofmt {

using Bytes = std::span<const uint8_t>;

std::string bytesV(Bytes b);     // "%v" of a byte list: [0 100 255]
std::string hexSpaced(Bytes b);  // "% x": 01 0a ff
std::string hexUpper(Bytes b);   // "%X": 010AFF
std::string hexLower(Bytes b);   // "%x": 010aff

// strconv.FormatFloat(v, fmt, prec, bitSize) for fmt 'e', 'f' and 'g';
// prec -1 means the shortest text that reads back to the same value.
std::string formatFloat(double v, char fmt, int prec, int bitSize = 64);
// "%v" of a float64 (or float32 with bitSize 32): shortest %g, exponent
// form when the exponent is < -4 or >= 6 (1e+06, 1.5e-05).
std::string floatV(double v, int bitSize = 64);
// "%f": six decimals.
std::string floatF(double v);

// time.Duration.String(): "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string duration(std::chrono::nanoseconds d);
// time.ParseDuration: "10s", "1m30s", "-1.5h", "250ms", "3us", "3µs".
common::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// strconv.Quote: double-quoted with Go escapes; bytes that are not UTF-8
// as \xNN, runes that are not printable as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);
// unicode.IsPrint for the runes that matter in log and error texts: false for
// controls, spaces other than ' ', format characters, surrogates, private use
// and non-characters (unassigned code points count as printable).
bool isPrintRune(char32_t r);

}  // namespace gofmt
