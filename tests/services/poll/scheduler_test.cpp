/*
 * Checks how interval specifications are read and how a job runs against the real clock. The
 * scheduler works on an executor whose loop has its own thread, while the test thread sleeps and
 * reads the atomic counters that the job updates.
 */
#include "services/poll/scheduler.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The thread is the last member because it enters io.run() at once, when io and the guard must
// exist. Without the guard, run() would return for lack of work.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(Scheduler, EverySpecifications) {
  struct Case {
    const char* spec;
    long seconds;  // -1: rejected
  } cases[] = {{"@every 5s", 5},  {"@every 0s", 1}, {"@every -3s", 1},     {"@every 1500ms", 1},
               {"@every 1m", 60}, {"@every x", -1}, {"*/5 * * * * *", -1}, {"", -1}};
  for (const auto& c : cases) {
    // The result is in whole seconds and at least 1: 1500ms is cut to 1, while 0s and -3s are
    // raised to 1.
    auto p = services::Scheduler::parseSpec(c.spec);
    if (c.seconds < 0) {
      EXPECT_FALSE(p) << c.spec;
    } else {
      ASSERT_TRUE(p) << c.spec;
      EXPECT_EQ(p->count(), c.seconds) << c.spec;
    }
  }
}

// A run that lasts longer than the period: the ticks that fall inside it
// are skipped, so runs never overlap.
TEST(Scheduler, SkipsTicksWhileTheRunIsGoingAndStopsOnRemove) {
  IoThread t;
  services::Scheduler s(t.io.get_executor());
  std::atomic<int> runs{0}, running{0}, overlaps{0};
  auto id = s.AddJob("@every 1s", [&]() -> asio::awaitable<void> {
    if (running.fetch_add(1) > 0) overlaps++;
    runs++;
    asio::steady_timer slow(co_await asio::this_coro::executor, 2500ms);
    co_await slow.async_wait(asio::use_awaitable);
    running--;
  });
  ASSERT_TRUE(id);
  ASSERT_EQ(s.Entries().size(), 1u);
  EXPECT_EQ(s.Entries()[0].Spec, "@every 1s");
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(runs.load(), 0) << "the first run comes one period after adding";
  std::this_thread::sleep_for(3400ms);  // ticks at 1, 2, 3, 4 s: runs at 1 and 4
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
  s.Remove(*id);
  EXPECT_TRUE(s.Entries().empty());
  const int after = runs.load();
  // Removal comes about 4.3 s in, while the run begun at 4 s lasts until 6.5 s. Waiting until 6.8
  // s covers its end and the ticks at 5 and 6 s, which must start nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(runs.load(), after);
}

}  // namespace
