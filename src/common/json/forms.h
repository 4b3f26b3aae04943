#pragma once
// The scalar forms of the platform's standard JSON encoding: strings and
// numbers, written straight into an output buffer (points and log records
// are written without a document in between).

#include <string>
#include <string_view>

#include "common/error.h"

namespace jsonw {

// A quoted string: '"', '\\' and controls escaped, U+2028/U+2029 as \u2028
// \u2029, bytes that are not UTF-8 as \ufffd; with escapeHTML also "<", ">",
// "&" as \u003c \u003e \u0026 (encoding/json's default).
void appendJsonString(std::string& out, std::string_view s, bool escapeHTML = true);
// The same without the quotes. A text cut into pieces with an ASCII byte on
// one side of every cut escapes to its pieces' escapings one after another
// (no character spans a cut), so a text of fixed parts and values can have
// its fixed parts escaped once.
void appendJsonStringContent(std::string& out, std::string_view s, bool escapeHTML = true);
// encoding/json's float form of a finite value: shortest, plain for
// 1e-6 <= |x| < 1e21, exponent otherwise ("1e+21", "1e-7").
void appendJsonFloat(std::string& out, double v, int bitSize = 64);

// appendJsonFloat for a float64 (bits 64) or float32 (bits 32); false, with
// nothing written, for NaN and the infinities.
bool appendFloat(std::string& out, double v, int bits = 64);
// The failure for a number JSON cannot carry: "json: unsupported value: NaN"
// (or +Inf, -Inf).
common::Error unsupportedFloat(double v, int bits = 64);

}  // namespace jsonw
