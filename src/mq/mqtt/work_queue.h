#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mq::mqtt {

// A fixed set of worker threads, started on the first task, taking tasks from
// one queue. With one thread the tasks run in order; with more they may run
// concurrently. When `capacity` tasks are waiting, post() blocks, which holds
// back the client's network thread instead of letting the queue grow without
// bound.
class WorkQueue {
 public:
  WorkQueue(std::string name, size_t threads, size_t capacity);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False (and the task dropped) once stopped.
  bool post(std::function<void()> task);
  // Drops the waiting tasks, lets the running ones finish and joins the
  // threads. Safe to call from one of the queue's own tasks.
  void stop();

 private:
  // Shared with the threads, so that a thread detached by stop() from inside
  // a task never touches a destroyed queue.
  struct State {
    std::string name;
    size_t threadCount;
    size_t capacity;
    std::mutex mu;
    std::condition_variable notEmpty;
    std::condition_variable notFull;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> threads;
    bool stopped = false;
  };
  static void run(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace mq::mqtt
