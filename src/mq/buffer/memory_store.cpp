/*
 * Keeps messages in two deques, information and data, each in sequence order, with one byte count
 * across both. Adding makes room from the fronts before it inserts, peeking copies the two deques
 * merged into one publication order, and removing later takes out by sequence number what was
 * sent. Whatever takes a message out subtracts the same keptBytes that adding it counted, so the
 * total follows the contents.
 */
#include "mq/buffer/memory_store.h"

#include <algorithm>

#include <fmt/format.h>

namespace mq::buffer {

namespace {

// Messages come in publication order, except one handed back late by its
// connection; that one goes to its place from the end.
void insertInOrder(std::deque<Kept>& q, Kept&& m) {
  // With 3, 5 and 8 queued, 6 steps back once and lands before 8; a new highest number takes no
  // step.
  auto at = q.end();
  while (at != q.begin() && std::prev(at)->seq > m.seq) --at;
  q.insert(at, std::move(m));
}

}  // namespace

uint64_t MemoryStore::add(Kept&& m) {
  const uint64_t size = keptBytes(m);
  if (size > maxBytes_) return 1;  // could never fit
  uint64_t dropped = 0;
  while (bytes_ + size > maxBytes_) {
    if (!information_.empty()) {
      dropFront(information_);
    } else if (!data_.empty() && !m.information) {
      dropFront(data_);
    } else {
      // Counts the information already dropped in this call plus the new message itself.
      return dropped + 1;  // information never pushes out data
    }
    ++dropped;
  }
  bytes_ += size;
  insertInOrder(m.information ? information_ : data_, std::move(m));
  return dropped;
}

void MemoryStore::dropFront(Queue& q) {
  bytes_ -= keptBytes(q.front());
  q.pop_front();
}

std::vector<Kept> MemoryStore::peek(size_t n) {
  std::vector<Kept> out;
  size_t i = 0, d = 0;
  while (out.size() < n && (i < information_.size() || d < data_.size())) {
    // Information 2, 7 and data 3, 4 come out as 2, 3, 4, 7. The size check on data comes first,
    // so data_[d] is not read past its end.
    const bool takeInfo =
        d >= data_.size() || (i < information_.size() && information_[i].seq < data_[d].seq);
    out.push_back(takeInfo ? information_[i++] : data_[d++]);
  }
  return out;
}

void MemoryStore::remove(const std::vector<uint64_t>& seqs) {
  if (seqs.empty()) return;
  std::vector<uint64_t> sorted = seqs;
  std::sort(sorted.begin(), sorted.end());
  for (Queue* q : {&information_, &data_}) {
    // Sent messages are at the front; a late one may have been put before them.
    const size_t window = std::min(q->size(), sorted.size() + 64);
    auto end = q->begin() + static_cast<std::ptrdiff_t>(window);
    // Sent messages move to the front and the rest keep their order, so one erase is enough and
    // the queue stays sorted.
    auto kept = std::stable_partition(q->begin(), end, [&](const Kept& m) {
      return std::binary_search(sorted.begin(), sorted.end(), m.seq);
    });
    for (auto it = q->begin(); it != kept; ++it) bytes_ -= keptBytes(*it);
    q->erase(q->begin(), kept);
  }
}

uint64_t MemoryStore::expire(int64_t cutoffMs) {
  uint64_t n = 0;
  for (Queue* q : {&information_, &data_}) {
    while (!q->empty() && q->front().keptAtMs < cutoffMs) {
      dropFront(*q);
      ++n;
    }
  }
  return n;
}

StoreFigures MemoryStore::figures() const {
  StoreFigures f;
  f.messages = information_.size() + data_.size();
  f.bytes = bytes_;
  int64_t oldest = 0;
  for (const Queue* q : {&information_, &data_}) {
    if (!q->empty() && (oldest == 0 || q->front().keptAtMs < oldest)) oldest = q->front().keptAtMs;
  }
  f.oldestMs = oldest;
  return f;
}

std::string MemoryStore::describe() const {
  return fmt::format("in memory, up to {} MiB", maxBytes_ / (1024 * 1024));
}

}  // namespace mq::buffer
