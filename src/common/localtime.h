#pragma once
// The current local time in a strftime format ("%Y-%m-%d %H:%M:%S").

#include <ctime>
#include <string>

namespace common {

inline std::string formatLocalTime(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

inline std::string formatLocalNow(const char* format) { return formatLocalTime(std::time(nullptr), format); }

}  // namespace common
