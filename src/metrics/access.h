#pragma once
// Who may read the operations listener. With no token every page is open
// (and the console says so); with one, every request must carry it, as a
// bearer header (scrapers, scripts) or as the cookie the login form sets
// (browsers).

#include <string>
#include <string_view>

namespace httplib {
struct Request;
}

namespace metrics {

inline constexpr const char* kAccessCookie = "ravik_console";

class Access {
 public:
  explicit Access(std::string token) : token_(std::move(token)) {}
  bool open() const { return token_.empty(); }
  bool allows(const httplib::Request& req) const;
  // Whether `given` is the token, in time that does not depend on where
  // the two first differ.
  bool matches(std::string_view given) const;
  // The Set-Cookie value that carries the token.
  std::string cookie() const;

 private:
  std::string token_;
};

// Hex of any bytes, and back (none on a malformed text): the cookie carries
// the token hex-encoded, since a token may hold bytes a cookie may not.
std::string hexText(std::string_view bytes);
bool unhexText(std::string_view hex, std::string& out);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace metrics
