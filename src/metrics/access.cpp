#include "metrics/access.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include <httplib.h>

#include "common/hex.h"

namespace metrics {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer is looked at whatever the contents.
  const size_t n = std::max(a.size(), b.size());
  // The length difference has to count by itself: the shorter text is padded with zeros below, so
  // "ab" and "ab" plus a zero byte would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR instead of returning at the first one, so the number of
    // rounds does not tell where the texts part.
    diff |= x ^ y;
  }
  return diff == 0;
}

std::string hexText(std::string_view bytes) { return common::hexLower(bytes); }

std::string newSessionId() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // No session rather than a guessable one.
    if (n < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(n);
  }
  return hexText(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool Access::matches(std::string_view given) const { return constantTimeEqual(given, token_); }

bool Access::knownSession(std::string_view id) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Every session is compared, in full, so the time says nothing of which
  // bytes matched.
  bool known = false;
  for (const Session& s : sessions_) known |= constantTimeEqual(id, s.id) && s.expires > now;
  return known;
}

bool Access::allows(const httplib::Request& req) const {
  if (open()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = req.get_header_value("Authorization");
  if (std::string_view(authorization).starts_with(kBearer) &&
      matches(std::string_view(authorization).substr(kBearer.size())))
    return true;
  // Cookie: a=b; ravik_console=<session id>; ...
  const std::string cookies = req.get_header_value("Cookie");
  const std::string name = std::string(kAccessCookie) + "=";
  for (size_t at = 0; at < cookies.size();) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string_view pair(cookies.data() + at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.starts_with(name) && knownSession(pair.substr(name.size()))) return true;
    at = end + 1;
  }
  return false;
}

std::string Access::openSession() {
  Session session{newSessionId(), std::chrono::steady_clock::now() + kSessionLifetime};
  std::string cookie = std::string(kAccessCookie) + "=" + session.id + "; Path=/; HttpOnly; SameSite=Strict";
  if (secureCookie_) cookie += "; Secure";
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions_, [&](const Session& s) { return s.expires <= now; });
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(std::move(session));
  return cookie;
}

}  // namespace metrics
