/*
 * Runs posted tasks on worker threads that share one State with the queue object. post() starts
 * the workers on first use, waits for room and appends a task; run() takes from the front and
 * wakes one waiting poster. stop() sets a flag under the same mutex, which ends the waits in both
 * post() and run().
 */
#include "mq/mqtt/work_queue.h"

#include <exception>

#include "logger/logger.h"

namespace mq::mqtt {

WorkQueue::WorkQueue(std::string name, size_t threads, size_t capacity) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->threadCount = threads < 1 ? 1 : threads;
  s_->capacity = capacity < 1 ? 1 : capacity;
}

WorkQueue::~WorkQueue() { stop(); }

bool WorkQueue::post(std::function<void()> task) {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  if (s.stopped) return false;
  if (s.threads.empty()) {
    // Each lambda holds its own shared_ptr, so the state outlives the queue object while a worker
    // still runs.
    for (size_t i = 0; i < s.threadCount; ++i) s.threads.emplace_back([st = s_] { run(st); });
  }
  s.notFull.wait(lk, [&] { return s.stopped || s.tasks.size() < s.capacity; });
  if (s.stopped) return false;
  s.tasks.push_back(std::move(task));
  s.notEmpty.notify_one();
  return true;
}

void WorkQueue::run(const std::shared_ptr<State>& st) {
  State& s = *st;
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lk(s.mu);
      s.notEmpty.wait(lk, [&] { return s.stopped || !s.tasks.empty(); });
      if (s.stopped) return;
      task = std::move(s.tasks.front());
      s.tasks.pop_front();
      s.notFull.notify_one();
    }
    // A throwing task must not take the worker (and with it the process) down.
    try {
      task();
    } catch (const std::exception& e) {
      logger::Errorf("{} err, {}", s.name, e.what());
    } catch (...) {
      logger::Errorf("{} err, unknown exception", s.name);
    }
  }
}

void WorkQueue::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    s_->tasks.clear();
    // Taken out under the lock but joined after it, since a worker needs the mutex to see the flag
    // and leave. A second stop() finds no threads here.
    threads.swap(s_->threads);
  }
  s_->notEmpty.notify_all();
  s_->notFull.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from inside a task: this thread ends when the task returns
    } else {
      t.join();
    }
  }
}

}  // namespace mq::mqtt
