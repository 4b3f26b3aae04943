// The memory store's order and bound: information goes before data, oldest
// first, and every message given up is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mq/buffer/memory_store.h"

namespace {

using mq::buffer::Kept;
using mq::buffer::MemoryStore;

// Messages of equal size: "i" ones are device-log lines, "d" ones points.
Kept message(char kind, uint64_t seq, int64_t keptAtMs = 0) {
  Kept m;
  m.seq = seq;
  m.keptAtMs = keptAtMs;
  m.information = kind == 'i';
  m.topic = {kind == 'i' ? "logs" : "data", "p", "t", "d"};
  m.payload = "payload-" + std::to_string(seq % 10);
  return m;
}

const uint64_t kOne = mq::buffer::keptBytes(message('d', 1));

std::string order(MemoryStore& s) {
  std::string out;
  for (const auto& m : s.peek(100)) out += (m.information ? "i" : "d") + std::to_string(m.seq) + " ";
  return out;
}

struct BoundCase {
  const char* name;
  uint64_t room;       // messages the bound holds
  const char* adds;    // kinds in publication order
  const char* kept;    // what peek shows afterwards
  uint64_t dropped;
};

TEST(MemoryStore, BoundDropsInformationFirstOldestFirstAndCounts) {
  const BoundCase cases[] = {
      {"up to the bound nothing goes", 3, "ddd", "d1 d2 d3 ", 0},
      {"one past: the oldest point", 3, "dddd", "d2 d3 d4 ", 1},
      {"the oldest line before any point", 3, "idid", "d2 i3 d4 ", 1},
      {"every line before the first point", 3, "iiddd", "d3 d4 d5 ", 2},
      {"a line never pushes out a point", 3, "dddi", "d1 d2 d3 ", 1},
      {"a line pushes out an older line", 3, "did i", "d1 d3 i5 ", 1},
      {"room for nothing", 0, "di", "", 2},
  };
  for (const auto& c : cases) {
    MemoryStore s(c.room * kOne);
    uint64_t dropped = 0, seq = 0;
    for (const char* k = c.adds; *k; ++k) {
      ++seq;
      if (*k != ' ') dropped += s.add(message(*k, seq));
    }
    EXPECT_EQ(order(s), c.kept) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_EQ(s.figures().messages + dropped, static_cast<uint64_t>(std::count_if(
                                                  c.adds, c.adds + strlen(c.adds), [](char k) { return k != ' '; })))
        << c.name;
    EXPECT_LE(s.figures().bytes, c.room * kOne) << c.name;
  }
}

TEST(MemoryStore, PeekMergesByPublicationOrderAndRemoveForgetsOnlyWhatWasSent) {
  MemoryStore s(100 * kOne);
  for (uint64_t seq : {1, 2, 4, 5}) s.add(message(seq % 2 ? 'i' : 'd', seq));
  s.add(message('d', 3));  // handed back late by its connection
  EXPECT_EQ(order(s), "i1 d2 d3 d4 i5 ");
  auto first = s.peek(2);
  s.add(message('i', 6));
  s.remove({first[0].seq, first[1].seq});
  EXPECT_EQ(order(s), "d3 d4 i5 i6 ");
  EXPECT_EQ(s.figures().bytes, 4 * kOne);
}

TEST(MemoryStore, ExpireDropsWhatIsOlderThanTheCutoff) {
  MemoryStore s(100 * kOne);
  s.add(message('d', 1, 1000));
  s.add(message('i', 2, 1500));
  s.add(message('d', 3, 2000));
  EXPECT_EQ(s.figures().oldestMs, 1000);
  EXPECT_EQ(s.expire(1500), 1u);  // kept before the cutoff; the one at it stays
  EXPECT_EQ(order(s), "i2 d3 ");
  EXPECT_EQ(s.figures().oldestMs, 1500);
  EXPECT_EQ(s.expire(5000), 2u);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.figures().oldestMs, 0);
}

}  // namespace
