#include "services/publish/reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// drain() with a bound, so that a lost wake-up fails the test instead of
// hanging it.
bool drained(services::Reporter& r, std::chrono::seconds limit = 10s) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([&r, done] {
    r.drain();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

TEST(Reporter, WorkOfOneKeyRunsInTheOrderHandedOverFromSeveralThreads) {
  services::Reporter reporter(4, 1'000'000);
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int n = 0; n < 20000; ++n) {
        const std::string key = "unit" + std::to_string(p) + "-" + std::to_string(n % 50);
        reporter.post(key, [&, key, n] {
          std::lock_guard lk(mu);
          seen[key].push_back(n);
        });
        if (n % 1000 == 0) std::this_thread::sleep_for(7ms);  // let the workers fall asleep now and then
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(drained(reporter));
  ASSERT_EQ(seen.size(), 100u);
  for (const auto& [key, ns] : seen) {
    ASSERT_EQ(ns.size(), 400u) << key;
    for (size_t i = 1; i < ns.size(); ++i) ASSERT_LT(ns[i - 1], ns[i]) << key;
  }
}

// A worker with nothing to do for a while sleeps until work is handed over;
// that work must wake it.
TEST(Reporter, WorkHandedToASleepingWorkerIsDone) {
  services::Reporter reporter(1);
  std::atomic<int> done{0};
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(30ms);
    reporter.post("unit", [&] { ++done; });
    ASSERT_TRUE(drained(reporter)) << "round " << round;
    EXPECT_EQ(done, round + 1);
  }
}

TEST(Reporter, BeyondTheBacklogWorkIsDroppedAndCounted) {
  services::Reporter reporter(1, 10);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  reporter.post("unit", [&] {
    started = true;
    released.wait();
    ++done;
  });
  while (!started) std::this_thread::sleep_for(1ms);  // the worker holds the first piece
  int accepted = 0;
  for (int n = 0; n < 15; ++n) accepted += reporter.post("unit", [&] { ++done; }) ? 1 : 0;
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(reporter.dropped(), 5u);
  release.set_value();
  ASSERT_TRUE(drained(reporter));
  EXPECT_EQ(done, 11);
}

// A follow-up (a point's success line) finishes work the lane took: a full
// lane still takes it, so a run's lines are never cut after its point.
TEST(Reporter, AFollowUpIsTakenOnAFullLane) {
  services::Reporter reporter(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  std::vector<int> order;  // written by the lane's one thread only
  reporter.post("unit", [&] {
    started = true;
    released.wait();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(reporter.post("unit", [&] { order.push_back(1); }));
  EXPECT_TRUE(reporter.post("unit", [&] { order.push_back(2); }));
  EXPECT_FALSE(reporter.post("unit", [&] { order.push_back(99); }));
  reporter.postFollowUp("unit", [&] { order.push_back(3); });
  release.set_value();
  ASSERT_TRUE(drained(reporter));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(reporter.dropped(), 1u);
}

TEST(Reporter, StoppingFinishesWhatWasHandedOver) {
  std::atomic<int> done{0};
  {
    services::Reporter reporter(2);
    for (int n = 0; n < 1000; ++n) reporter.post("unit" + std::to_string(n % 7), [&] { ++done; });
  }
  EXPECT_EQ(done, 1000);
}

}  // namespace
