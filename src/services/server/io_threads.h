#pragma once
// The io threads: one io_context per thread. A unit's socket, session,
// timers and exchanges all live on one of them (units are spread round
// robin), so an exchange never wakes another thread: on a shared context
// every handler could wake an idle thread, a futex call and often a
// cross-core interrupt, which cost more than the exchange itself.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace services {

class IoThreads {
 public:
  // Threads when none are asked for, whatever the machine's cores: one
  // thread carries thousands of units' exchanges, and every thread more
  // costs wake-ups and hand-offs between processors without adding
  // throughput the fleet needs (bench/README.md has the figures).
  static constexpr size_t kDefaultCount = 2;

  // `threads` 0: kDefaultCount.
  explicit IoThreads(size_t threads = 0);
  ~IoThreads();  // stops the contexts and joins the threads
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The first context; it also serves the unit listener.
  asio::io_context& first() { return *ios_.front(); }
  // The context of the next accepted unit.
  asio::io_context& next();

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace services
