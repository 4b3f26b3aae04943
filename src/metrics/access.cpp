#include "metrics/access.h"

#include <httplib.h>

#include "common/hex.h"

namespace metrics {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer is looked at whatever the contents.
  const size_t n = std::max(a.size(), b.size());
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

std::string hexText(std::string_view bytes) { return common::hexLower(bytes); }

bool unhexText(std::string_view hex, std::string& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool Access::matches(std::string_view given) const { return constantTimeEqual(given, token_); }

bool Access::allows(const httplib::Request& req) const {
  if (open()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = req.get_header_value("Authorization");
  if (std::string_view(authorization).starts_with(kBearer) &&
      matches(std::string_view(authorization).substr(kBearer.size())))
    return true;
  // Cookie: a=b; ravik_console=<hex>; ...
  const std::string cookies = req.get_header_value("Cookie");
  const std::string name = std::string(kAccessCookie) + "=";
  for (size_t at = 0; at < cookies.size();) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string_view pair(cookies.data() + at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::string token;
    if (pair.starts_with(name) && unhexText(pair.substr(name.size()), token) && matches(token)) return true;
    at = end + 1;
  }
  return false;
}

std::string Access::cookie() const {
  return std::string(kAccessCookie) + "=" + hexText(token_) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace metrics
