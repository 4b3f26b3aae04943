// Kept messages on disk: read back after a restart in order, a record cut
// short or damaged costs that record only, sent messages are not sent
// again, and the bound drops information first.
#include <gtest/gtest.h>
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

Kept message(char kind, uint64_t seq, int64_t keptAtMs = 1000) {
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
    for (uint64_t seq = 1; seq <= 6; ++seq) s->add(message(seq % 3 ? 'd' : 'i', seq, 1000 + static_cast<int64_t>(seq)));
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
    for (uint64_t seq = 1; seq <= 5; ++seq) s->add(message('d', seq));
    s->remove({1, 2});
  }
  auto s = openStore(dir.path());
  EXPECT_EQ(order(*s), "d3 d4 d5 ");
  s->remove({3, 4, 5});
  EXPECT_TRUE(s->empty());
  s->add(message('d', s->nextSeq()));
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
      {"cut inside the header", [](const fs::path& p) {
         const auto last = mq::buffer::encodeRecord(message('d', 4)).size();
         fs::resize_file(p, fs::file_size(p) - last + 5);
       }},
      {"last byte flipped", [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('#');
       }},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    {
      auto s = openStore(dir.path());
      for (uint64_t seq = 1; seq <= 4; ++seq) s->add(message('d', seq));
    }
    auto files = segments(dir.path(), "data");
    ASSERT_EQ(files.size(), 1u);
    c.harm(files[0]);
    auto s = openStore(dir.path());
    EXPECT_EQ(order(*s), "d1 d2 d3 ") << c.name;
    // The segment was cut at the intact prefix: what follows reads back too.
    s->add(message('d', 5));
    s.reset();
    EXPECT_EQ(order(*openStore(dir.path())), "d1 d2 d3 d5 ") << c.name;
  }
}

TEST(DiskStore, TheBoundDropsInformationFirstThenTheOldestPointsAndDeletesSentSegments) {
  testsupport::TempDir dir;
  const uint64_t one = mq::buffer::encodeRecord(message('d', 1)).size();
  // Small segments, so that dropped and sent records free whole files.
  auto s = openStore(dir.path(), 64 * 1024);
  uint64_t dropped = 0;
  const uint64_t room = 64 * 1024 / one;
  for (uint64_t seq = 1; seq <= room; ++seq) dropped += s->add(message(seq % 4 ? 'd' : 'i', seq));
  EXPECT_EQ(dropped, 0u);
  const uint64_t lines = room / 4;
  // As many points again as there are lines: every line goes, no point.
  for (uint64_t k = 0; k < lines; ++k) dropped += s->add(message('d', room + 1 + k));
  EXPECT_EQ(dropped, lines);
  for (const auto& m : s->peek(100000)) EXPECT_FALSE(m.information);
  // One more point: the oldest point goes.
  dropped += s->add(message('d', room + lines + 1));
  EXPECT_EQ(dropped, lines + 1);
  EXPECT_EQ(s->peek(1)[0].seq, 2u);
  EXPECT_LE(s->figures().bytes, 64u * 1024);
  EXPECT_TRUE(segments(dir.path(), "info").size() <= 1u) << "segments of dropped lines are deleted";
}

}  // namespace
