#pragma once
// Kept messages in memory, up to a bound of bytes.

#include <deque>

#include "mq/buffer/kept.h"

namespace mq::buffer {

class MemoryStore final : public Store {
 public:
  explicit MemoryStore(uint64_t maxBytes) : maxBytes_(maxBytes) {}

  uint64_t add(Kept&& m) override;
  std::vector<Kept> peek(size_t n) override;
  void remove(const std::vector<uint64_t>& seqs) override;
  uint64_t expire(int64_t cutoffMs) override;
  bool empty() const override { return information_.empty() && data_.empty(); }
  StoreFigures figures() const override;
  uint64_t nextSeq() const override { return 0; }
  std::string describe() const override;

 private:
  // Information and data apart, each in publication order, so that the
  // oldest information line is always at hand when room is needed.
  using Queue = std::deque<Kept>;
  void dropFront(Queue& q);

  const uint64_t maxBytes_;
  Queue information_;
  Queue data_;
  uint64_t bytes_ = 0;
};

}  // namespace mq::buffer
