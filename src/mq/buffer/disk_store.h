#pragma once
// Kept messages written through to segment files in a folder, up to a bound
// of bytes, so that they survive a restart of the driver.
//
// Information lines and data go to two queues of segment files
// (info-<n>.seg, data-<n>.seg), each with a head file (info.head,
// data.head) naming the first record not yet sent; segments wholly before
// the head are deleted. Every record is written with one write() and never
// synced on its own: a crash of the process (kill -9 included) loses
// nothing that write() took, since the kernel has it; the segments are
// synced once a second, so a power loss costs at most about the last second
// of kept messages. A record cut short or damaged is found by its length and
// CRC when the folder is opened, and the segment is cut there; the head
// files are replaced by rename, so one is either the old or the new one, and
// an old one only sends messages again (duplicates), never loses them.

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "common/error.h"
#include "mq/buffer/kept.h"

namespace mq::buffer {

class DiskStore final : public Store {
 public:
  static common::Result<std::unique_ptr<DiskStore>> open(const std::string& dir, uint64_t maxBytes);
  ~DiskStore() override;

  uint64_t add(Kept&& m) override;
  std::vector<Kept> peek(size_t n) override;
  void remove(const std::vector<uint64_t>& seqs) override;
  uint64_t expire(int64_t cutoffMs) override;
  bool empty() const override { return info_.entries.empty() && data_.entries.empty(); }
  StoreFigures figures() const override;
  uint64_t nextSeq() const override { return nextSeq_; }
  std::string describe() const override;
  void sync() override;
  bool keepsOnDisk() const override { return true; }

 private:
  struct Entry {
    uint64_t seq;
    int64_t keptAtMs;
    uint64_t segment;
    uint64_t offset;
    uint32_t size;
  };
  struct Segment {
    int fd = -1;
    uint64_t size = 0;
    bool dirty = false;
  };
  struct Queue {
    std::string name;
    std::deque<Entry> entries;             // not yet sent, in file order
    std::map<uint64_t, Segment> segments;  // by number
    uint64_t headSegment = 0;
    uint64_t headOffset = 0;
  };

  DiskStore(std::string dir, uint64_t maxBytes);
  common::Status load(Queue& q);
  std::string segmentPath(const Queue& q, uint64_t n) const;
  // Writes the record at the end of the queue's last segment (a new one when
  // it is full); 0, or the errno of the failure.
  int append(Queue& q, const std::string& record, Entry& e);
  void noteWriteFailure(int err);
  void dropFront(Queue& q);
  // Moves the head to the first record not yet sent, deletes the segments
  // before it and writes the head file when it moved.
  void advanceHead(Queue& q);

  const std::string dir_;
  const uint64_t maxBytes_;
  const uint64_t segmentBytes_;
  Queue info_;
  Queue data_;
  uint64_t bytes_ = 0;
  uint64_t nextSeq_ = 0;
  std::chrono::steady_clock::time_point lastWriteFailureLog_{};
};

}  // namespace mq::buffer
