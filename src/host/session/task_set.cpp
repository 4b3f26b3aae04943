/*
 * Runs each function on a thread of its own and keeps the threads in a list under one mutex, each
 * with a flag set once its function returns. Finished threads leave the list under the lock and
 * are joined after its release.
 */
#include "host/session/task_set.h"

#include <atomic>

namespace driver {

void TaskSet::reapLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void TaskSet::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    reapLocked(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  // Joined outside the lock, so other callers need not wait.
  for (auto& t : finished) t.thread.join();
}

void TaskSet::joinAll() {
  // Tasks may spawn others while a batch is joined, so it repeats until the list is empty.
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) t.thread.join();
  }
}

size_t TaskSet::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace driver
