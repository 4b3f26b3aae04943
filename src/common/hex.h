#pragma once
// Bytes as hexadecimal digits, two per byte: the one place that knows how.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

enum class HexCase { Lower, Upper };

// The two digits of `byte` at out[0] and out[1].
inline void putHex(char* out, uint8_t byte, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out[0] = digits[byte >> 4];
  out[1] = digits[byte & 15];
}

// Appends the digits of every byte, `separator` between two bytes when it
// is not '\0'.
inline void appendHex(std::string& out, std::span<const uint8_t> bytes, HexCase letters = HexCase::Lower,
                      char separator = '\0') {
  out.reserve(out.size() + bytes.size() * (separator ? 3 : 2));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (separator && i) out.push_back(separator);
    char two[2];
    putHex(two, bytes[i], letters);
    out.append(two, 2);
  }
}

inline void appendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::Lower,
                      char separator = '\0') {
  appendHex(out, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), letters, separator);
}

// "010aff": lower-case digits, nothing between.
inline std::string hexLower(std::string_view bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

}  // namespace common
