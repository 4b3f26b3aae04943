/*
 * Keeps unsent messages in segment files with an index of them in memory, one queue for
 * information and one for data. Opening rebuilds the index from the files; adding appends a record
 * and then indexes it, and peeking merges both queues by sequence number. Entries leave the index
 * when they are sent, too old or pushed out by the bound, and each such step ends in advanceHead,
 * which moves the head file and frees whole segments. bytes_ is the size of the indexed records of
 * both queues together. Nothing here locks, so callers must serialize their calls.
 */
#include "mq/buffer/disk_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/buffer/segment.h"

namespace mq::buffer {

namespace fs = std::filesystem;

namespace {

// A sixteenth of the bound, kept within 64 KiB and 8 MiB: a bound of 32 MiB gives 2 MiB segments,
// 1 GiB would give 64 MiB and is held to 8 MiB. Space comes back a whole segment at a time, so
// segments must be small against the bound.
uint64_t segmentSizeFor(uint64_t maxBytes) { return std::clamp<uint64_t>(maxBytes / 16, 64 * 1024, 8 * 1024 * 1024); }

// The default argument reads errno at the call, before anything else can change it. The text is
// copied into the result because buf ends with the function.
std::string errnoText(int err = errno) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

bool isDiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

DiskStore::DiskStore(std::string dir, uint64_t maxBytes)
    : dir_(std::move(dir)), maxBytes_(maxBytes), segmentBytes_(segmentSizeFor(maxBytes)) {
  info_.name = "info";
  data_.name = "data";
}

// Closing a descriptor does not force its data to the disk, so the dirty segments are synced
// first.
DiskStore::~DiskStore() {
  sync();
  for (Queue* q : {&info_, &data_})
    for (auto& [n, s] : q->segments) ::close(s.fd);
}

// If either queue fails to load, the half-built store is destroyed on return, which closes the
// segments opened so far.
common::Result<std::unique_ptr<DiskStore>> DiskStore::open(const std::string& dir, uint64_t maxBytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(fmt::format("queue buffer folder {}: {}", dir, ec.message()));
  std::unique_ptr<DiskStore> s(new DiskStore(dir, maxBytes));
  for (Queue* q : {&s->info_, &s->data_}) {
    if (auto st = s->load(*q); !st) return common::fail(st.error());
  }
  return s;
}

std::string DiskStore::segmentPath(const Queue& q, uint64_t n) const {
  return fmt::format("{}/{}-{:016}.seg", dir_, q.name, n);
}

// Rebuilds one queue from its files, adding to bytes_ and nextSeq_, which both queues share. A
// failed read of the head resets both parts, so the queue then starts from its first record.
common::Status DiskStore::load(Queue& q) {
  // The head: "<segment> <offset>"; none means from the first record.
  {
    std::ifstream head(fmt::format("{}/{}.head", dir_, q.name));
    head >> q.headSegment >> q.headOffset;
    if (!head) q.headSegment = q.headOffset = 0;
  }
  std::vector<uint64_t> numbers;
  const std::string prefix = q.name + "-";
  for (const auto& f : fs::directory_iterator(dir_)) {
    const std::string name = f.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".seg")) continue;
    try {
      // Takes the digits between prefix and suffix: "data-0000000000000012.seg" gives 12. A name
      // without a number throws and is skipped.
      numbers.push_back(std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 4)));
    } catch (...) {
    }
  }
  // A directory is listed in no fixed order, while entries must be indexed in file order.
  std::sort(numbers.begin(), numbers.end());
  for (uint64_t n : numbers) {
    const std::string path = segmentPath(q, n);
    if (n < q.headSegment) {
      fs::remove(path);  // sent before the last stop
      continue;
    }
    uint64_t kept = scanSegment(path, [&](Kept&& m, uint64_t offset, uint32_t size) {
      // Raised before the head is looked at, so records already sent count too and their numbers
      // are not given out again.
      nextSeq_ = std::max(nextSeq_, m.seq + 1);
      // In the head's own segment the records before the offset were already sent; they stay in
      // the file but are neither indexed nor counted in bytes_.
      if (n == q.headSegment && offset < q.headOffset) return;
      q.entries.push_back(Entry{m.seq, m.keptAtMs, n, offset, size});
      bytes_ += size;
    });
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0) return common::fail(fmt::format("queue buffer segment {}: {}", path, errnoText()));
    // Anything past the length the scan accepted is cut off, because O_APPEND writes at the real
    // end of the file while append takes the segment's size as the record's offset. The two must
    // agree.
    const auto onDisk = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    if (onDisk > kept) {
      logger::Warnf("queue: {} ends in a record cut short ({} bytes); cut there, every record before it kept", path,
                    onDisk - kept);
      if (::ftruncate(fd, static_cast<off_t>(kept)) != 0) logger::Errorf("queue: cutting {}: {}", path, errnoText());
    }
    q.segments[n] = Segment{fd, kept, false};
  }
  return {};
}

// Fills in the entry's place only on success. On failure the segment's size is left as it was, so
// a retry aims at the same offset.
int DiskStore::append(Queue& q, const std::string& record, Entry& e) {
  if (q.segments.empty() || q.segments.rbegin()->second.size + record.size() > segmentBytes_) {
    // Numbers start at 1. A queue emptied after segment 7 has its head at segment 8, offset 0, and
    // no segments left, so the next file must be number 8; a lower number would be deleted as
    // already sent at the next load.
    const uint64_t n = q.segments.empty() ? std::max<uint64_t>(q.headSegment, 1) : q.segments.rbegin()->first + 1;
    // O_TRUNC empties a leftover file of this number, so that offset 0 really is the first record.
    int fd = ::open(segmentPath(q, n).c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    q.segments[n] = Segment{fd, 0, false};
  }
  auto& [n, seg] = *q.segments.rbegin();
  ssize_t w = ::write(seg.fd, record.data(), record.size());
  if (w != static_cast<ssize_t>(record.size())) {
    // A short write sets no errno. Reporting ENOSPC makes add free room and try again.
    const int err = w < 0 ? errno : ENOSPC;  // a short write: the disk filled up in the middle
    // Take back what was written of it, so the segment ends in a whole record.
    if (w > 0 && ::ftruncate(seg.fd, static_cast<off_t>(seg.size)) != 0) {
      logger::Errorf("queue: {}: {}", segmentPath(q, n), errnoText());
    }
    return err;
  }
  e.segment = n;
  e.offset = seg.size;
  e.size = static_cast<uint32_t>(record.size());
  seg.size += record.size();
  seg.dirty = true;
  return 0;
}

// Takes the error as an argument since errno may have changed by now. A default time point means
// nothing was logged yet; with failures at 0, 30 and 61 seconds, the first and the last are
// logged.
void DiskStore::noteWriteFailure(int err) {
  // Once a minute at most: a full disk fails every message of an outage.
  const auto now = std::chrono::steady_clock::now();
  if (lastWriteFailureLog_ != std::chrono::steady_clock::time_point{} &&
      now - lastWriteFailureLog_ < std::chrono::minutes(1))
    return;
  lastWriteFailureLog_ = now;
  const std::string text = errnoText(err);
  if (isDiskFull(err)) {
    logger::Errorf("queue: the disk of {} is full ({}); making room by dropping the oldest kept messages", dir_, text);
  } else {
    logger::Errorf("queue: writing a kept message to {} failed ({}); the message is dropped", dir_, text);
  }
}

// Returns how many messages were lost, the new one included when it could not be kept.
uint64_t DiskStore::add(Kept&& m) {
  const std::string record = encodeRecord(m);
  const uint64_t size = record.size();
  // Larger than the whole bound: dropping everything else would still not make it fit.
  if (size > maxBytes_) return 1;
  uint64_t dropped = 0;
  // Information goes first, oldest first; information never pushes out data.
  auto makeRoom = [&] {
    if (!info_.entries.empty()) {
      dropFront(info_);
    } else if (!data_.entries.empty() && !m.information) {
      dropFront(data_);
    } else {
      return false;
    }
    ++dropped;
    return true;
  };
  // With a bound of 1000 bytes, 900 in use and a record of 200, the oldest entries go until at
  // most 800 are in use.
  while (bytes_ + size > maxBytes_) {
    if (!makeRoom()) return dropped + 1;
  }
  // The index and bytes_ change only after the record is written, so they never name a record that
  // is not in the file.
  Queue& q = m.information ? info_ : data_;
  Entry e{m.seq, m.keptAtMs, 0, 0, 0};
  // A full disk is a bound too: room is made the same way, once per message
  // already kept, until the write goes through (the space comes back as
  // whole segments are deleted). Any other failure costs this message only.
  while (int err = append(q, record, e)) {
    noteWriteFailure(err);
    if (!isDiskFull(err) || !makeRoom()) return dropped + 1;
  }
  q.entries.push_back(e);
  bytes_ += size;
  return dropped;
}

// The queue must not be empty. The size is taken off bytes_ before the entry is gone.
void DiskStore::dropFront(Queue& q) {
  bytes_ -= q.entries.front().size;
  q.entries.pop_front();
  advanceHead(q);
}

void DiskStore::advanceHead(Queue& q) {
  uint64_t seg, off;
  if (!q.entries.empty()) {
    seg = q.entries.front().segment;
    off = q.entries.front().offset;
  } else if (!q.segments.empty()) {
    // Nothing left to send: the next record starts a new segment, so that
    // every file of this queue can go (on a full disk, the last one too).
    seg = q.segments.rbegin()->first + 1;
    off = 0;
  } else {
    return;
  }
  if (seg == q.headSegment && off == q.headOffset) return;
  q.headSegment = seg;
  q.headOffset = off;
  const std::string path = fmt::format("{}/{}.head", dir_, q.name);
  const std::string tmp = path + ".tmp";
  {
    // Written to a side file first; the stream closes at the end of this block, so the text is out
    // before the rename.
    std::ofstream out(tmp, std::ios::trunc);
    out << seg << ' ' << off << '\n';
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  // Segments go only after the head has been written. A crash in between leaves files below the
  // head, which the next load deletes.
  for (auto it = q.segments.begin(); it != q.segments.end() && it->first < seg;) {
    ::close(it->second.fd);
    fs::remove(segmentPath(q, it->first), ec);
    it = q.segments.erase(it);
  }
}

// Reads up to n of the oldest messages without taking them off; the caller removes them once they
// are sent. The picked pointers lead into the deques, so no entry may be added or removed until
// the reading is done.
std::vector<Kept> DiskStore::peek(size_t n) {
  // The records to read, in publication order.
  std::vector<std::pair<Queue*, const Entry*>> picked;
  size_t i = 0, d = 0;
  while (picked.size() < n && (i < info_.entries.size() || d < data_.entries.size())) {
    const bool takeInfo =
        d >= data_.entries.size() || (i < info_.entries.size() && info_.entries[i].seq < data_.entries[d].seq);
    if (takeInfo) {
      picked.emplace_back(&info_, &info_.entries[i++]);
    } else {
      picked.emplace_back(&data_, &data_.entries[d++]);
    }
  }
  // Records that follow each other in one file are read with one read.
  std::vector<Kept> out;
  std::vector<uint64_t> unreadable;
  out.reserve(picked.size());
  for (size_t from = 0; from < picked.size();) {
    auto [q, first] = picked[from];
    std::vector<uint32_t> sizes{first->size};
    size_t to = from + 1;
    // Extends the run while the next entry starts where the last one ended: records of 100 and 50
    // bytes at offsets 0 and 100 are read together. A change of queue or segment, or a gap, ends
    // it.
    for (uint64_t next = first->offset + first->size; to < picked.size(); ++to) {
      auto [q2, e] = picked[to];
      if (q2 != q || e->segment != first->segment || e->offset != next) break;
      sizes.push_back(e->size);
      next += e->size;
    }
    auto seg = q->segments.find(first->segment);
    // Starts with every slot empty, so a missing segment counts as all records unreadable.
    std::vector<std::optional<Kept>> read(sizes.size());
    if (seg != q->segments.end()) read = readRecords(seg->second.fd, first->offset, sizes);
    for (size_t k = 0; k < read.size(); ++k) {
      if (!read[k]) {
        logger::Errorf("queue: a kept record of {} could not be read back; it is given up",
                       segmentPath(*q, first->segment));
        unreadable.push_back(picked[from + k].second->seq);
        continue;
      }
      out.push_back(std::move(*read[k]));
    }
    from = to;
  }
  // Left in place, an unreadable record would stay at the head for good.
  if (!unreadable.empty()) remove(unreadable);
  return out;
}

// Numbers that are not found, such as those of messages dropped since the peek, are ignored.
void DiskStore::remove(const std::vector<uint64_t>& seqs) {
  if (seqs.empty()) return;
  std::vector<uint64_t> sorted = seqs;
  std::sort(sorted.begin(), sorted.end());
  for (Queue* q : {&info_, &data_}) {
    // Sent messages come from the front, so the search covers only that part: 3 numbers look at up
    // to 67 entries per queue, however long the backlog is.
    const size_t window = std::min(q->entries.size(), sorted.size() + 64);
    auto end = q->entries.begin() + static_cast<std::ptrdiff_t>(window);
    // Gathers the matches at the front and keeps the others in file order. If 5 and 7 of 5, 6, 7
    // were sent, 6 becomes the head, and after a restart 7 is read again with it.
    auto rest = std::stable_partition(q->entries.begin(), end, [&](const Entry& e) {
      return std::binary_search(sorted.begin(), sorted.end(), e.seq);
    });
    for (auto it = q->entries.begin(); it != rest; ++it) bytes_ -= it->size;
    q->entries.erase(q->entries.begin(), rest);
    advanceHead(*q);
  }
}

// Stops in each queue at the first entry kept at or after the cutoff, and returns how many were
// dropped.
uint64_t DiskStore::expire(int64_t cutoffMs) {
  uint64_t n = 0;
  for (Queue* q : {&info_, &data_}) {
    while (!q->entries.empty() && q->entries.front().keptAtMs < cutoffMs) {
      dropFront(*q);
      ++n;
    }
  }
  return n;
}

StoreFigures DiskStore::figures() const {
  StoreFigures f;
  f.messages = info_.entries.size() + data_.entries.size();
  f.bytes = bytes_;
  for (const Queue* q : {&info_, &data_}) {
    // Zero stands for no message kept; otherwise the older of the two fronts wins.
    if (!q->entries.empty() && (f.oldestMs == 0 || q->entries.front().keptAtMs < f.oldestMs))
      f.oldestMs = q->entries.front().keptAtMs;
  }
  return f;
}

std::string DiskStore::describe() const {
  return fmt::format("on disk in {}, up to {} MiB", dir_, maxBytes_ / (1024 * 1024));
}

void DiskStore::sync() {
  for (Queue* q : {&info_, &data_})
    for (auto& [n, s] : q->segments) {
      // Only segments written to since their last sync are flushed, so an idle store costs nothing
      // here.
      if (!s.dirty) continue;
      ::fdatasync(s.fd);
      s.dirty = false;
    }
}

}  // namespace mq::buffer
