#pragma once
// The subscriber's record: one short line per point or device-log line, with
// the time it arrived, whatever broker it came through:
//
//   D <receive µs since the epoch> <the point's "time" in ms> <device>
//   L <receive µs since the epoch> <level> <device>

#include <cstdio>
#include <string_view>

namespace fleetsub {

long long nowMicros();

// The n-th `sep`-separated part of an address (0-based); empty when absent.
std::string_view part(std::string_view address, int n, char sep);
// The last `sep`-separated part of an address (the device).
std::string_view last(std::string_view address, char sep);

class Record {
 public:
  explicit Record(std::FILE* out) : out_(out) {}
  void point(long long at, std::string_view payload, std::string_view device);
  void log(long long at, std::string_view level, std::string_view device);

 private:
  std::FILE* out_;
};

}  // namespace fleetsub
