#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mq/mqtt/in_flight.h"

namespace {

// Adds message `mid` whose report records the id in `reported`.
void addMessage(mq::mqtt::InFlight& f, int mid, std::vector<int>& reported) {
  f.add(mid, [&reported, mid](common::Status, std::optional<mq::Unsent>) { reported.push_back(mid); }, 10,
        "t/" + std::to_string(mid), "p" + std::to_string(mid));
}

std::vector<int> midsOf(const std::vector<mq::mqtt::InFlight::Message>& all) {
  std::vector<int> mids;
  for (const auto& m : all) mids.push_back(std::stoi(m.topic.substr(2)));
  return mids;
}

// Messages leave mostly in order, but acknowledgements may come out of
// order and a message may already have failed with its connection. What
// is left comes back oldest first with its own topic and payload, also
// after the ring wrapped around and grew.
TEST(InFlight, TakesAnyMessageAndHandsBackTheRestOldestFirst) {
  mq::mqtt::InFlight f;
  std::vector<int> reported;
  int next = 1;
  // Around the ring several times at a steady depth of 50.
  for (; next <= 50; ++next) addMessage(f, next, reported);
  for (int round = 0; round < 300; ++round, ++next) {
    mq::ReturningDone done;
    ASSERT_TRUE(f.take(next - 50, done));
    addMessage(f, next, reported);
  }
  EXPECT_EQ(f.count(), 50u);
  EXPECT_EQ(f.bytes(), 500u);
  // Taken out of order (the middle, then the newest), twice, and one that
  // was never there; then grown past its first size with holes inside.
  mq::ReturningDone done;
  const int oldest = next - 50;
  EXPECT_TRUE(f.take(oldest + 10, done));
  EXPECT_TRUE(f.take(next - 1, done));
  EXPECT_FALSE(f.take(oldest + 10, done));
  EXPECT_FALSE(f.take(99999, done));
  for (int k = 0; k < 100; ++k, ++next) addMessage(f, next, reported);
  EXPECT_EQ(f.count(), 148u);

  std::vector<int> want;
  for (int mid = oldest; mid < next; ++mid)
    if (mid != oldest + 10 && mid != oldest + 49) want.push_back(mid);
  const auto all = f.takeAll();
  EXPECT_EQ(midsOf(all), want);
  for (const auto& m : all) EXPECT_EQ(m.payload, "p" + m.topic.substr(2));
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(f.bytes(), 0u);
  EXPECT_TRUE(reported.empty()) << "the ring itself reports nothing";
  // Empty again, it takes new messages from the start.
  addMessage(f, 7, reported);
  addMessage(f, 8, reported);
  EXPECT_TRUE(f.take(7, done));
  const auto last = f.takeAll();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].payload, "p8") << "a slot's room reused for a shorter message holds only that message";
}

}  // namespace
