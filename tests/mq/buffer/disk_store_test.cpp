// Kept messages on disk: read back after a restart in order, a record cut
// short or damaged costs that record only, sent messages are not sent
// again, and the bound drops information first.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mq/buffer/disk_store.h"
#include "mq/buffer/segment.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using mq::buffer::DiskStore;
using mq::buffer::Kept;

Kept keptMessage(char kind, uint64_t seq, int64_t keptAtMs = 1000) {
  Kept m;
  m.seq = seq;
  m.keptAtMs = keptAtMs;
  m.information = kind == 'i';
  m.topic = {kind == 'i' ? "logs" : "data", "p", "t", "dev/ice"};
  m.payload = std::string("{\"v\":") + std::to_string(seq % 10) + "}";
  return m;
}

std::unique_ptr<DiskStore> openStore(const std::string& dir, uint64_t max = 1 << 20) {
  auto s = DiskStore::open(dir, max);
  if (!s) throw std::runtime_error(s.error().text());
  return std::move(*s);
}

std::string order(DiskStore& s) {
  std::string out;
  for (const auto& m : s.peek(1000)) out += (m.information ? "i" : "d") + std::to_string(m.seq) + " ";
  return out;
}

std::vector<fs::path> segments(const std::string& dir, const std::string& queue) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().starts_with(queue + "-")) out.push_back(f.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiskStore, WhatWasKeptIsReadBackAfterARestartWithTopicsPayloadsAndTimes) {
  testsupport::TempDir dir;
  {
    auto s = openStore(dir.path());
    for (uint64_t seq = 1; seq <= 6; ++seq)
      s->add(keptMessage(seq % 3 ? 'd' : 'i', seq, 1000 + static_cast<int64_t>(seq)));
  }
  auto s = openStore(dir.path());
  EXPECT_EQ(order(*s), "d1 d2 i3 d4 d5 i6 ");
  EXPECT_EQ(s->nextSeq(), 7u);
  auto all = s->peek(10);
  EXPECT_EQ(all[1].topic, (mq::TopicParams{"data", "p", "t", "dev/ice"}));
  EXPECT_EQ(all[1].payload, "{\"v\":2}");
  EXPECT_EQ(all[1].keptAtMs, 1002);
  EXPECT_EQ(s->figures().oldestMs, 1001);
}

TEST(DiskStore, SentMessagesAreNotSentAgainAfterARestart) {
  testsupport::TempDir dir;
  {
    auto s = openStore(dir.path());
    for (uint64_t seq = 1; seq <= 5; ++seq) s->add(keptMessage('d', seq));
    s->remove({1, 2});
  }
  auto s = openStore(dir.path());
  EXPECT_EQ(order(*s), "d3 d4 d5 ");
  s->remove({3, 4, 5});
  EXPECT_TRUE(s->empty());
  s->add(keptMessage('d', s->nextSeq()));
  EXPECT_EQ(order(*s), "d6 ");
}

// A kill in the middle of a write leaves a record cut short; damage in the
// last record is the same to the reader. Everything before it stays.
TEST(DiskStore, ARecordCutShortOrDamagedCostsThatRecordOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> harm;
  };
  const Case cases[] = {
      {"cut inside the body", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 3); }},
      {"cut inside the header",
       [](const fs::path& p) {
         const auto last = mq::buffer::encodeRecord(keptMessage('d', 4)).size();
         fs::resize_file(p, fs::file_size(p) - last + 5);
       }},
      {"last byte flipped",
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('#');
       }},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    {
      auto s = openStore(dir.path());
      for (uint64_t seq = 1; seq <= 4; ++seq) s->add(keptMessage('d', seq));
    }
    auto files = segments(dir.path(), "data");
    ASSERT_EQ(files.size(), 1u);
    c.harm(files[0]);
    auto s = openStore(dir.path());
    EXPECT_EQ(order(*s), "d1 d2 d3 ") << c.name;
    // The segment was cut at the intact prefix: what follows reads back too.
    s->add(keptMessage('d', 5));
    s.reset();
    EXPECT_EQ(order(*openStore(dir.path())), "d1 d2 d3 d5 ") << c.name;
  }
}

TEST(DiskStore, TheBoundDropsInformationFirstThenTheOldestPointsAndDeletesSentSegments) {
  testsupport::TempDir dir;
  const uint64_t one = mq::buffer::encodeRecord(keptMessage('d', 1)).size();
  // Small segments, so that dropped and sent records free whole files.
  auto s = openStore(dir.path(), 64 * 1024);
  uint64_t dropped = 0;
  const uint64_t room = 64 * 1024 / one;
  for (uint64_t seq = 1; seq <= room; ++seq) dropped += s->add(keptMessage(seq % 4 ? 'd' : 'i', seq));
  EXPECT_EQ(dropped, 0u);
  const uint64_t lines = room / 4;
  // As many points again as there are lines: every line goes, no point.
  for (uint64_t k = 0; k < lines; ++k) dropped += s->add(keptMessage('d', room + 1 + k));
  EXPECT_EQ(dropped, lines);
  for (const auto& m : s->peek(100000)) EXPECT_FALSE(m.information);
  // One more point: the oldest point goes.
  dropped += s->add(keptMessage('d', room + lines + 1));
  EXPECT_EQ(dropped, lines + 1);
  EXPECT_EQ(s->peek(1)[0].seq, 2u);
  EXPECT_LE(s->figures().bytes, 64u * 1024);
  EXPECT_TRUE(segments(dir.path(), "info").size() <= 1u) << "segments of dropped lines are deleted";
}

// A full disk is a bound too: lines go first, then the oldest points, and
// the space comes back as whole segments are deleted; once everything kept
// is sent, no file of it is left.
TEST(DiskStore, AFullDiskDropsLinesFirstThenTheOldestAndAnEmptiedQueueLeavesNoFile) {
  testsupport::TempDir dir;
  // A 512 KiB disk of its own, in a mount namespace of this thread.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "a small tmpfs needs a mount namespace (root or CAP_SYS_ADMIN)";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};

  auto big = [](char kind, uint64_t seq) {
    Kept m = keptMessage(kind, seq);
    m.payload.append(1000, 'x');
    return m;
  };
  // The bound (2 MiB) is far above what fits on the disk.
  auto s = openStore(dir.path(), 2 << 20);
  constexpr uint64_t kLines = 100, kAll = 1500;
  uint64_t dropped = 0;
  for (uint64_t seq = 1; seq <= kAll; ++seq) dropped += s->add(big(seq <= kLines ? 'i' : 'd', seq));
  const auto kept = s->peek(100000);
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(dropped, kLines) << "the disk filled up";
  EXPECT_EQ(kept.size() + dropped, kAll);
  EXPECT_FALSE(kept.front().information) << "every line went before any point";
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].seq, kAll - kept.size() + 1 + i) << "the newest kept";

  s.reset();
  s = openStore(dir.path(), 2 << 20);
  EXPECT_EQ(order(*s).substr(0, 6), "d" + std::to_string(kept.front().seq) + " ");
  std::vector<uint64_t> sent;
  for (const auto& m : s->peek(100000)) sent.push_back(m.seq);
  EXPECT_EQ(sent.size(), kept.size());
  s->remove(sent);
  EXPECT_TRUE(segments(dir.path(), "data").empty()) << "every segment of the emptied queue deleted";
  EXPECT_TRUE(segments(dir.path(), "info").empty());

  // Room again; numbering goes on after a restart.
  EXPECT_EQ(s->add(big('d', kAll + 1)), 0u);
  s.reset();
  s = openStore(dir.path(), 2 << 20);
  EXPECT_EQ(order(*s), "d" + std::to_string(kAll + 1) + " ");
  EXPECT_EQ(s->nextSeq(), kAll + 2);
}

}  // namespace
