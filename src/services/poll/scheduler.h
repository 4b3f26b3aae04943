#pragma once
// The poll jobs' scheduler: entries with ids, each run on a period given as
// "@every <duration>" (whole seconds, at least one second), on Asio timers of
// the unit server's io_context. Each run of an entry is a coroutine of its
// own; a tick that comes while the entry's previous run is still going is
// skipped without a word.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace services {

using EntryID = int;

struct ScheduleEntry {
  EntryID ID = 0;
  std::string Spec;
};

class Scheduler {
 public:
  using Job = std::function<asio::awaitable<void>()>;

  explicit Scheduler(asio::any_io_executor ex);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The period of "@every <duration>": rounded down to whole seconds, at
  // least one. Any other specification is an error.
  static common::Result<std::chrono::seconds> parseSpec(std::string_view spec);

  // The first run comes one period from now. The job runs on `where`, when
  // given, else on the scheduler's executor.
  common::Result<EntryID> AddJob(const std::string& spec, Job job, asio::any_io_executor where = {});
  // Current entries in the order they were added.
  std::vector<ScheduleEntry> Entries() const;
  // No further runs; a run already going is not interrupted.
  void Remove(EntryID id);
  size_t size() const;

 private:
  struct Entry;
  static asio::awaitable<void> tick(std::shared_ptr<Entry> entry);

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::map<EntryID, std::shared_ptr<Entry>> entries_;
  EntryID next_ = 1;
};

}  // namespace services
