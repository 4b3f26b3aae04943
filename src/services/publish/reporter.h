#pragma once
// The publishing side of the poll path. Points and device-log lines go to
// the broker through the App, whose calls wait for the broker; a poll run
// on an io thread must never wait like that. Work is handed over here and
// done by a few threads of their own. Work of one key (a unit's phone) runs
// on one thread in the order it was handed over, so a unit's lines keep
// their order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace services {

class Reporter {
 public:
  using Work = std::function<void()>;

  // `threads` workers; each holds at most `backlog` pieces of work waiting
  // (besides the batch it is working through), beyond
  // which new work is dropped (and counted) rather than memory growing
  // while the broker does not keep up.
  explicit Reporter(size_t threads = 4, size_t backlog = 100000);
  ~Reporter();  // finishes what was handed over, then stops
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // False when the work was dropped.
  bool post(const std::string& key, Work work);
  // Work that finishes a piece taken before (a point's success line, once
  // the point went out): never dropped, so that a run's lines are dropped
  // whole or not at all. At most one per piece taken, so a lane still holds
  // at most twice its backlog.
  void postFollowUp(const std::string& key, Work work);
  // Waits until everything handed over so far is done.
  void drain();
  size_t dropped() const;
  // Pieces of work handed over and not yet taken up.
  size_t waiting() const;

 private:
  struct Lane;
  Lane& laneOf(const std::string& key);
  bool push(Lane& lane, Work& work, bool bounded);
  void run(Lane& lane);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<std::thread> threads_;
  size_t backlog_;
};

}  // namespace services
