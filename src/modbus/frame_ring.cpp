/*
 * Keeps a connection's last frames in a circular byte buffer, each as a fixed header followed by
 * its payload, and either part may wrap past the end. Recording resizes the buffer if the budget
 * has changed, drops the oldest records until the new one fits, then appends it. Readers walk the
 * same headers under the same mutex; the private helpers take no lock and rely on their caller
 * holding it.
 */
#include "modbus/frame_ring.h"

#include <algorithm>
#include <cstring>

namespace modbus {
namespace {

std::atomic<size_t> ringBudget{1024};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* frameKindName(FrameKind k) {
  switch (k) {
    case FrameKind::Request:
      return "request";
    case FrameKind::Answer:
      return "answer";
    case FrameKind::Failure:
      return "failure";
    case FrameKind::Stale:
      return "stale";
  }
  return "unknown";
}

// Rings that already exist follow a new value too, at their next record, because record compares
// its buffer's size with the budget each time.
void FrameRing::setBudget(size_t bytes) { ringBudget.store(bytes, std::memory_order_relaxed); }
size_t FrameRing::budget() { return ringBudget.load(std::memory_order_relaxed); }

// Needs a non-empty buffer and n no larger than it. With a 1024-byte buffer, 32 bytes put at 1010
// go 14 to the end and 18 to the start.
void FrameRing::put(size_t at, const void* src, size_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  const size_t cap = buf_.size();
  at %= cap;
  const size_t first = std::min(n, cap - at);
  std::memcpy(buf_.data() + at, p, first);
  std::memcpy(buf_.data(), p + first, n - first);
}

void FrameRing::get(size_t at, void* dst, size_t n) const {
  auto* p = static_cast<uint8_t*>(dst);
  const size_t cap = buf_.size();
  at %= cap;
  const size_t first = std::min(n, cap - at);
  std::memcpy(p, buf_.data() + at, first);
  std::memcpy(p + first, buf_.data(), n - first);
}

void FrameRing::dropOldest() {
  Header h;
  get(head_, &h, sizeof h);
  const size_t size = sizeof h + h.length;
  head_ = (head_ + size) % buf_.size();
  used_ -= size;
  oldestSeq_ = h.seq + 1;
}

// Rare: the first record, and a watch starting or ending. The records kept
// are laid out again from the start, the oldest dropped if they no longer fit.
void FrameRing::resize(size_t capacity) {
  std::vector<std::pair<Header, Bytes>> kept;
  size_t at = head_;
  for (size_t done = 0; done < used_;) {
    Header h;
    get(at, &h, sizeof h);
    Bytes b(h.length);
    if (h.length) get(at + sizeof h, b.data(), h.length);
    done += sizeof h + h.length;
    at += sizeof h + h.length;
    kept.emplace_back(h, std::move(b));
  }
  std::vector<uint8_t>(capacity).swap(buf_);
  head_ = used_ = 0;
  size_t total = 0, first = kept.size();
  // Goes from the newest back and stops at the first record that does not fit, so no record is
  // dropped from between two kept ones.
  while (first > 0 && total + sizeof(Header) + kept[first - 1].second.size() <= capacity) {
    --first;
    total += sizeof(Header) + kept[first].second.size();
  }
  if (first < kept.size()) oldestSeq_ = kept[first].first.seq;
  else oldestSeq_ = nextSeq_;
  for (size_t i = first; i < kept.size(); ++i) {
    put(used_, &kept[i].first, sizeof(Header));
    if (!kept[i].second.empty()) put(used_ + sizeof(Header), kept[i].second.data(), kept[i].second.size());
    used_ += sizeof(Header) + kept[i].second.size();
  }
}

void FrameRing::record(FrameKind kind, ByteView bytes, int64_t roundTripNs) {
  const size_t capacity = watched() ? std::max(kWatchedBudget, budget()) : budget();
  std::lock_guard lock(mu_);
  if (buf_.size() != capacity) resize(capacity);
  if (capacity <= sizeof(Header)) {
    // There is no room for even one payload byte. The frame still takes a number, so a reader that
    // has seen earlier ones counts it as missed.
    oldestSeq_ = ++nextSeq_;
    return;
  }
  // Cutting the payload to what an empty ring can hold guarantees that the dropping below ends.
  // With a budget of 1024 and the 32-byte header, a 256-byte frame takes 288 bytes: three fit, and
  // a fourth drops the oldest.
  const size_t length = std::min({bytes.size(), capacity - sizeof(Header), size_t{UINT16_MAX}});
  Header h{nextSeq_++, unixNow(), roundTripNs, static_cast<uint16_t>(length), static_cast<uint8_t>(kind),
           static_cast<uint8_t>(length < bytes.size()), 0};
  while (used_ + sizeof h + length > capacity) dropOldest();
  if (used_ == 0) oldestSeq_ = h.seq;
  const size_t at = head_ + used_;
  put(at, &h, sizeof h);
  if (length) put(at + sizeof h, bytes.data(), length);
  used_ += sizeof h + length;
}

void FrameRing::record(FrameKind kind, std::string_view text, int64_t roundTripNs) {
  record(kind, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), roundTripNs);
}

std::vector<FrameRecord> FrameRing::since(uint64_t after, uint64_t* missed) const {
  std::lock_guard lock(mu_);
  std::vector<FrameRecord> out;
  // A reader at 5, when 9 is the oldest kept, missed 6, 7 and 8: 9 - 5 - 1 = 3. A reader starting
  // from 0 is told of no loss.
  if (missed) *missed = after + 1 < oldestSeq_ && after > 0 ? oldestSeq_ - after - 1 : 0;
  size_t at = head_;
  for (size_t done = 0; done < used_;) {
    Header h;
    get(at, &h, sizeof h);
    if (h.seq > after) {
      FrameRecord r{h.seq, h.unixNs, static_cast<FrameKind>(h.kind), h.roundTripNs, h.truncated != 0,
                    Bytes(h.length)};
      if (h.length) get(at + sizeof h, r.bytes.data(), h.length);
      out.push_back(std::move(r));
    }
    done += sizeof h + h.length;
    at += sizeof h + h.length;
  }
  return out;
}

// Gives 0 until something is recorded, since numbering starts at 1.
uint64_t FrameRing::lastSeq() const {
  std::lock_guard lock(mu_);
  return nextSeq_ - 1;
}

}  // namespace modbus
