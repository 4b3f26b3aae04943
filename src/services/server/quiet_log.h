#pragma once
// At most one log line per cause and source address every interval: a
// connection flood or a port scan is counted in full by the figures, but
// must not flood the process log. The lines held back are counted and
// told with the next line of the same cause and address. The table is
// bounded like the login rate's; when it is full of addresses heard from
// within the interval, a new address's line is held back too.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/address_ranges.h"
#include "services/server/login_rate.h"

namespace services {

class QuietLog {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit QuietLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(10),
                    size_t capacity = kDefaultCapacity)
      : interval_(interval), capacity_(capacity) {}

  struct Verdict {
    bool write = false;
    uint64_t heldBack = 0;  // lines of the same key not written since the last one
  };
  // Whether the line of `cause` about `from` is written now.
  Verdict admit(uint8_t cause, const common::Address16& from, SteadyTime now);

 private:
  struct Key {
    common::Address16 address;
    uint8_t cause;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return Address16Hash()(k.address) ^ (size_t{k.cause} << 1); }
  };
  struct Entry {
    SteadyTime written;
    uint64_t heldBack = 0;
  };

  const std::chrono::steady_clock::duration interval_;
  const size_t capacity_;
  std::mutex mu_;  // the accept loop and the login handlers on every io thread
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace services
