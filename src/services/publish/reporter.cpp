#include "services/publish/reporter.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "logger/logger.h"

namespace services {

struct Reporter::Lane {
  std::mutex mu;
  std::condition_variable ready, idle;
  std::deque<Work> queue;
  bool busy = false;
  bool sleeping = false;  // the worker waits for work: only then is a wake-up needed
  bool stopping = false;
  std::atomic<size_t> dropped{0};
};

Reporter::Reporter(size_t threads, size_t backlog) : backlog_(backlog) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) lanes_.push_back(std::make_unique<Lane>());
  for (auto& lane : lanes_) {
    threads_.emplace_back([this, l = lane.get(), name = "ravik-pub-" + std::to_string(threads_.size())] {
      pthread_setname_np(pthread_self(), name.c_str());
      run(*l);
    });
  }
}

Reporter::~Reporter() {
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    lane->stopping = true;
    lane->ready.notify_all();
  }
  for (auto& t : threads_) t.join();
}

Reporter::Lane& Reporter::laneOf(const std::string& key) {
  return *lanes_[std::hash<std::string>{}(key) % lanes_.size()];
}

bool Reporter::push(Lane& lane, Work& work, bool bounded) {
  std::lock_guard lock(lane.mu);
  if (bounded && lane.queue.size() >= backlog_) return false;
  lane.queue.push_back(std::move(work));
  // A busy worker takes everything queued when it comes back; waking it
  // costs a system call per piece of work for nothing.
  if (lane.sleeping) lane.ready.notify_one();
  return true;
}

bool Reporter::post(const std::string& key, Work work) {
  Lane& lane = laneOf(key);
  if (push(lane, work, true)) return true;
  // Report the first drop and then every 10,000th, not every one.
  if (lane.dropped.fetch_add(1) % 10000 == 0)
    logger::Errorf("发布队列已满({}条),丢弃设备数据和日志,累计丢弃{}条", backlog_, dropped());
  return false;
}

void Reporter::postFollowUp(const std::string& key, Work work) { push(laneOf(key), work, false); }

void Reporter::drain() {
  for (auto& lane : lanes_) {
    std::unique_lock lock(lane->mu);
    lane->idle.wait(lock, [&] { return lane->queue.empty() && !lane->busy; });
  }
}

size_t Reporter::dropped() const {
  size_t n = 0;
  for (const auto& lane : lanes_) n += lane->dropped.load();
  return n;
}

size_t Reporter::waiting() const {
  size_t n = 0;
  for (const auto& lane : lanes_) {
    std::lock_guard lock(lane->mu);
    n += lane->queue.size();
  }
  return n;
}

void Reporter::run(Lane& lane) {
  std::deque<Work> batch;
  std::unique_lock lock(lane.mu);
  for (;;) {
    lane.sleeping = true;
    lane.ready.wait(lock, [&] { return lane.stopping || !lane.queue.empty(); });
    lane.sleeping = false;
    if (lane.queue.empty()) return;  // stopping, nothing left
    // Take everything waiting at once: one lock per batch, not per piece.
    batch.swap(lane.queue);
    lane.busy = true;
    lock.unlock();
    for (Work& work : batch) {
      try {
        work();
      } catch (const std::exception& e) {
        logger::Errorf("发布任务失败: {}", e.what());
      }
    }
    batch.clear();
    lock.lock();
    lane.busy = false;
    if (lane.queue.empty()) lane.idle.notify_all();
  }
}

}  // namespace services
