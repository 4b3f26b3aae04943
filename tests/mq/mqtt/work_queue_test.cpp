/*
 * Checks the order, backlog limit, stopping, self-destruction and exception handling of WorkQueue.
 * Promises steer the worker: one reports that a task has begun, another holds it there, so the
 * state of the backlog is known before the next call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "mq/mqtt/work_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkQueue, OneThreadKeepsOrder) {
  std::vector<int> seen;
  {
    mq::mqtt::WorkQueue q("test", 1, 100);
    std::promise<void> done;
    for (int i = 0; i < 50; ++i) q.post([&seen, i] { seen.push_back(i); });
    // With one worker this marker runs after the 50 pushes, so seen is complete once done is
    // ready.
    q.post([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(WorkQueue, FullBacklogHoldsBackThePoster) {
  mq::mqtt::WorkQueue q("test", 1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  q.post([&] {
    started.set_value();
    released.wait();
  });
  // A running task no longer counts towards the backlog; without this wait the next post could
  // block the test itself.
  started.get_future().wait();
  q.post([] {});  // fills the backlog of one
  auto third = std::async(std::launch::async, [&] { return q.post([] {}); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());
}

TEST(WorkQueue, StopDropsWaitingTasksAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  mq::mqtt::WorkQueue q("test", 1, 10);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  q.post([&] {
    started.set_value();
    released.wait();
    ++ran;
  });
  started.get_future().wait();
  q.post([&] { ++ran; });
  // Called from a second thread so that this one can still release the held task if stop() waits
  // for it.
  auto stopper = std::async(std::launch::async, [&] { q.stop(); });
  // Once stopped, post() refuses (a full backlog unblocks with a refusal too).
  while (q.post([] {})) std::this_thread::yield();
  // Released only after a refused post proves the stop took effect; earlier, the worker could pick
  // up the waiting task and ran would reach 2.
  release.set_value();
  stopper.get();
  EXPECT_EQ(ran.load(), 1);  // the running task finished, the waiting one was dropped
}

TEST(WorkQueue, CanBeDestroyedFromItsOwnTask) {
  auto* q = new mq::mqtt::WorkQueue("test", 2, 10);
  std::promise<void> done;
  q->post([q, &done] {
    // The closure is still read after this delete, so a worker must keep the running task outside
    // the queue's memory.
    delete q;
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(50ms);  // let the detached worker leave
}

TEST(WorkQueue, ThrowingTaskDoesNotEndTheWorker) {
  mq::mqtt::WorkQueue q("test", 1, 10);
  std::promise<void> done;
  q.post([] { throw std::runtime_error("boom"); });
  q.post([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
