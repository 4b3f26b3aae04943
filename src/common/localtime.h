#pragma once
// The current local time in a strftime format ("%Y-%m-%d %H:%M:%S").

#include <ctime>
#include <string>

namespace common {

inline std::string formatLocalNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace common
