#pragma once
// ASCII case folding. Names, keys and protocol words are ASCII; bytes
// outside A-Z/a-z (UTF-8 included) are left as they are, whatever the locale.

#include <string>
#include <string_view>

namespace common {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string asciiLower(std::string s) {
  for (char& c : s) c = asciiLower(c);
  return s;
}

inline std::string asciiUpper(std::string s) {
  for (char& c : s) c = asciiUpper(c);
  return s;
}

// Equal when folded to lower case.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The first letter in lower case: system error texts ("Connection reset by
// peer") read as the rest of the system writes them ("connection reset ...").
inline std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

}  // namespace common
