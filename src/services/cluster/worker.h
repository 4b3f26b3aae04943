#pragma once
// A few threads of the cluster's own that run queued jobs in turn: what may
// block (a command carried out, a publish) never runs on a connector's
// network thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cluster {

class Worker {
 public:
  explicit Worker(size_t threads);
  // Runs the jobs already queued, then joins.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> job);
  // Jobs posted after this are dropped; the queued ones still run.
  void stop();
  // stop(), then waits for the queued jobs to end. Not from a job.
  void close();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace cluster
