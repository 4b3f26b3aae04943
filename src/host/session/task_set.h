#pragma once
// Threads for request tasks: each task runs on a thread of its own, so the
// requests of one stream never wait for each other, and every thread is
// joined (finished ones as new tasks come, the rest at shutdown).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace driver {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { joinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(std::function<void()> fn);
  // Waits for every task started so far, including tasks those start.
  void joinAll();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked(std::list<Task>& finished);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace driver
