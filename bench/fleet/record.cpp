/*
 * Turns what a broker delivers into lines on one stdio stream. A source stamps the arrival with
 * nowMicros, cuts device and level out of the topic or key with part and last, and passes them to
 * Record, which neither flushes nor closes the stream.
 */
#include "record.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace fleetsub {

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For "P/INFO/T/d", n = 1 gives "INFO"; the final part runs to the end.
std::string_view part(std::string_view address, int n, char sep) {
  for (int i = 0; i < n; ++i) {
    const auto at = address.find(sep);
    if (at == std::string_view::npos) return {};
    address.remove_prefix(at + 1);
  }
  return address.substr(0, address.find(sep));
}

std::string_view last(std::string_view address, char sep) {
  const auto at = address.rfind(sep);
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

void Record::point(long long at, std::string_view payload, std::string_view device) {
  // Stays 0 when the payload has no "time". The copy below gives strtoll the terminating null a
  // view lacks.
  long long stamp = 0;
  // The point's own "time" field is its last one; search from the end.
  if (auto pos = payload.rfind("\"time\":"); pos != std::string_view::npos)
    stamp = std::strtoll(std::string(payload.substr(pos + 7, 20)).c_str(), nullptr, 10);
  std::fprintf(out_, "D %lld %lld %.*s\n", at, stamp, static_cast<int>(device.size()), device.data());
}

void Record::log(long long at, std::string_view level, std::string_view device) {
  std::fprintf(out_, "L %lld %.*s %.*s\n", at, static_cast<int>(level.size()), level.data(),
               static_cast<int>(device.size()), device.data());
}

}  // namespace fleetsub
