#include "mq/mqtt/reports.h"

#include <utility>

namespace mq::mqtt {

void Reports::add(ReturningDone&& done, common::Status status, std::optional<Unsent> unsent) {
  std::lock_guard lk(mu_);
  waiting_.push_back(Report{std::move(done), std::move(status), std::move(unsent)});
}

void Reports::run() {
  while (true) {
    bool idle = false;
    if (!reporting_.compare_exchange_strong(idle, true)) return;
    {
      // Also when a report throws: the next thread reports what is left.
      struct Finish {
        Reports& r;
        ~Finish() {
          r.running_.clear();
          r.reporting_.store(false);
        }
      } finish{*this};
      runWaiting();
    }
    // One added after our last look saw us reporting and left it to us.
    std::lock_guard lk(mu_);
    if (waiting_.empty()) return;
  }
}

void Reports::runWaiting() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) return;
      running_.swap(waiting_);
    }
    for (auto& r : running_) r.done(std::move(r.status), std::move(r.unsent));
    running_.clear();
  }
}

}  // namespace mq::mqtt
