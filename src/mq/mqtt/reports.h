#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "mq/mq.h"

namespace mq::mqtt {

// How publishes ended, reported in the order the client learnt it, by one
// thread at a time. Whichever thread learns an outcome adds it (inside the
// client's calls, under its locks) and runs the reports once it has left
// them; a thread that finds another reporting leaves its outcomes to that
// one. A report that publishes again adds more, which the same loop reports
// after it: no report runs inside another or beside another, and one
// publisher's reports keep the order of its messages whichever threads
// write them.
class Reports {
 public:
  void add(ReturningDone&& done, common::Status status, std::optional<Unsent> unsent = std::nullopt);
  void run();

 private:
  struct Report {
    ReturningDone done;
    common::Status status;
    std::optional<Unsent> unsent;
  };
  void runWaiting();

  std::mutex mu_;
  std::vector<Report> waiting_;
  std::vector<Report> running_;  // the reporting thread's
  std::atomic<bool> reporting_{false};
};

}  // namespace mq::mqtt
