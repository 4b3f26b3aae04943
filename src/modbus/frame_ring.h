#pragma once
// The last frames of one unit's connection, kept for the operations console
// whether or not the process-wide frame trace is on. Frames are kept as raw
// bytes in a fixed budget per connection (oldest dropped first); nothing is
// formatted until someone reads them. While a console page watches the
// unit, the budget is raised so that the page, which reads every few
// hundred milliseconds, misses nothing in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/modbus.h"

namespace modbus {

enum class FrameKind : uint8_t { Request, Answer, Failure, Stale };
const char* frameKindName(FrameKind k);

struct FrameRecord {
  uint64_t seq = 0;
  int64_t unixNs = 0;
  FrameKind kind = FrameKind::Request;
  int64_t roundTripNs = -1;  // answers and failures: since the request was sent
  bool truncated = false;    // longer than the budget allowed
  Bytes bytes;               // the frame; a failure's error text
};

class FrameRing {
 public:
  // The budget of every ring made from now on, in bytes (the setting);
  // 0 keeps no frames.
  static void setBudget(size_t bytes);
  static size_t budget();
  // The budget while watched.
  static constexpr size_t kWatchedBudget = 64 * 1024;

  // On the connection's strand. Copies the frame into the ring; allocates
  // only the first time and when a watch starts.
  void record(FrameKind kind, ByteView bytes, int64_t roundTripNs = -1);
  void record(FrameKind kind, std::string_view text, int64_t roundTripNs);

  // The frames after `after` (0: all kept), oldest first; `missed` gets
  // how many between `after` and the first returned were dropped.
  std::vector<FrameRecord> since(uint64_t after, uint64_t* missed = nullptr) const;
  uint64_t lastSeq() const;

  // Watches are counted; the raised budget holds while any is open.
  void watch() { watchers_.fetch_add(1, std::memory_order_relaxed); }
  void unwatch() { watchers_.fetch_sub(1, std::memory_order_relaxed); }
  bool watched() const { return watchers_.load(std::memory_order_relaxed) > 0; }

 private:
  struct Header {
    uint64_t seq;
    int64_t unixNs;
    int64_t roundTripNs;
    uint16_t length;
    uint8_t kind;
    uint8_t truncated;
    uint32_t pad;
  };
  void put(size_t at, const void* src, size_t n);
  void get(size_t at, void* dst, size_t n) const;
  void dropOldest();
  void resize(size_t capacity);

  mutable std::mutex mu_;  // the strand writes, a console thread reads
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // oldest record
  size_t used_ = 0;
  uint64_t nextSeq_ = 1;
  uint64_t oldestSeq_ = 1;
  std::atomic<int> watchers_{0};
};

}  // namespace modbus
