#pragma once
// Number and boolean texts read as Go's strconv reads them (base 10), with its
// failure texts: `strconv.ParseFloat: parsing "x": invalid syntax`,
// `... value out of range`. Values and errors both reach the platform, so the
// accepted forms and the texts are part of the contract.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace strconv {

// What a float text beyond the double (or float) range reads as.
enum class OutOfRange {
  // Overflow fails; underflow reads as a zero of the text's sign.
  Go,
  // Fails unless the exponent is written negative ("1e-400"), which reads as
  // a zero of the text's sign. A text without a written negative exponent
  // ("0.000…1" with 400 zeros) fails even when it is tiny.
  ZeroIfNegativeExponent,
};

struct FloatSyntax {
  // Hexadecimal forms with a binary exponent ("0x1.8p3").
  bool hexForms = false;
  OutOfRange outOfRange = OutOfRange::Go;
};

// Go's own forms: decimal and hexadecimal, overflow fails. Command values
// are read this way.
inline constexpr FloatSyntax kGoForms{.hexForms = true, .outOfRange = OutOfRange::Go};
// Decimal forms only, out of range by the exponent's sign. Values converted
// for the platform's field types are read this way.
inline constexpr FloatSyntax kDecimalForms{.hexForms = false, .outOfRange = OutOfRange::ZeroIfNegativeExponent};

// Decimal floats ("1", "-.5", "2.5e-3"), "inf"/"infinity" with an optional
// sign and "nan" without one (any case), and hexadecimal forms when the
// syntax allows them. Underscores, spaces and anything else fail as invalid
// syntax. `bits` 32 rounds once, straight to a float.
common::Result<double> parseFloat(std::string_view s, int bits, FloatSyntax syntax);

// Optional sign and decimal digits that fit in `bits` (8 … 64).
common::Result<int64_t> parseInt(std::string_view s, int bits = 64);
// Decimal digits, no sign, that fit in `bits` (8 … 64).
common::Result<uint64_t> parseUint(std::string_view s, int bits = 64);
// 1 t T TRUE true True / 0 f F FALSE false False.
common::Result<bool> parseBool(std::string_view s);

// `strconv.<fn>: parsing "<s>": invalid syntax` / `... value out of range`.
common::Error syntaxError(std::string_view fn, std::string_view s);
common::Error rangeError(std::string_view fn, std::string_view s);

}  // namespace strconv
