#pragma once
// Who may read the operations listener. With no token every page is open
// (and the console says so); with one, every request must carry it as a
// bearer header (scrapers, scripts), or carry the cookie of a session that
// the login form opened (browsers). The cookie holds a random session id,
// never the token: a cookie leaks more easily (a browser profile, a proxy's
// log) and can be ended without changing the token.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
}

namespace metrics {

inline constexpr const char* kAccessCookie = "ravik_console";

class Access {
 public:
  // `secureCookie`: the listener serves HTTPS, so the cookie is marked
  // Secure and a browser never sends it over plain HTTP.
  explicit Access(std::string token, bool secureCookie = false)
      : token_(std::move(token)), secureCookie_(secureCookie) {}
  bool open() const { return token_.empty(); }
  bool allows(const httplib::Request& req) const;
  // Whether `given` is the token, in time that does not depend on where
  // the two first differ.
  bool matches(std::string_view given) const;
  // Opens a session for a browser that gave the token: the Set-Cookie
  // value that carries its id.
  std::string openSession();

  // A session lasts this long after its login; the oldest is dropped when
  // this many are open (each login opens one).
  static constexpr std::chrono::hours kSessionLifetime{12};
  static constexpr size_t kMaxSessions = 256;

 private:
  struct Session {
    std::string id;
    std::chrono::steady_clock::time_point expires;
  };
  bool knownSession(std::string_view id) const;

  std::string token_;
  bool secureCookie_;
  mutable std::mutex mu_;          // guards sessions_
  std::vector<Session> sessions_;  // oldest first
};

// A new session id: 32 bytes from the kernel's random generator, as hex.
std::string newSessionId();

// Hex of any bytes.
std::string hexText(std::string_view bytes);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace metrics
