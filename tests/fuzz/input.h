#pragma once
// Takes a fuzz input apart: fixed-size fields from the front, the rest as
// bytes or text. Missing bytes read as zero, so every input is usable.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}

  uint8_t u8() {
    if (rest_.empty()) return 0;
    const uint8_t v = rest_[0];
    rest_ = rest_.subspan(1);
    return v;
  }
  uint16_t u16() {
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  // Up to `n` bytes.
  std::span<const uint8_t> take(size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // Text up to the first NUL byte (dropped), or the rest.
  std::string text() {
    size_t n = 0;
    while (n < rest_.size() && rest_[n] != 0) ++n;
    std::string out(reinterpret_cast<const char*>(rest_.data()), n);
    rest_ = rest_.subspan(n < rest_.size() ? n + 1 : n);
    return out;
  }
  std::span<const uint8_t> rest() {
    auto out = rest_;
    rest_ = {};
    return out;
  }
  std::string_view restText() {
    auto r = rest();
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }

 private:
  std::span<const uint8_t> rest_;
};

// A check that holds for every input; breaking it is a finding, also in the
// replay build where no sanitizer is watching.
[[noreturn]] void broken(const char* what);
#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) ::fuzz::broken(#cond " at " __FILE__ ":" FUZZ_LINE(__LINE__)); \
  } while (0)
#define FUZZ_LINE(l) FUZZ_LINE2(l)
#define FUZZ_LINE2(l) #l

}  // namespace fuzz
