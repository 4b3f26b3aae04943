/*
 * Runs coroutine jobs at fixed periods. AddJob stores an entry under the mutex and spawns one tick
 * loop for it; the loop waits on the entry's timer and launches each run as a coroutine of its
 * own, so a slow job does not hold up the clock. The mutex covers only the map and the id counter,
 * while the loop, the runs and Remove signal each other through the entry's atomic flags.
 */
#include "services/poll/scheduler.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

#include "common/exception.h"
#include "common/gofmt.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace services {

struct Scheduler::Entry {
  Entry(asio::any_io_executor ex, EntryID id, std::string spec, std::chrono::seconds period, Job job)
      : ex(ex),
        strand(asio::make_strand(ex)),
        timer(strand),
        id(id),
        spec(std::move(spec)),
        period(period),
        job(std::move(job)) {}
  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;  // the timer is only touched here
  asio::steady_timer timer;
  EntryID id;
  std::string spec;
  std::chrono::seconds period;
  Job job;
  std::atomic<bool> removed{false};
  std::atomic<bool> running{false};
};

Scheduler::Scheduler(asio::any_io_executor ex) : ex_(std::move(ex)) {}

Scheduler::~Scheduler() {
  std::vector<EntryID> ids;
  {
    // Remove locks this same non-recursive mutex, so the ids are copied out and the lock released
    // before the removals.
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  for (EntryID id : ids) Remove(id);
}

common::Result<std::chrono::seconds> Scheduler::parseSpec(std::string_view spec) {
  constexpr std::string_view every = "@every ";
  if (spec.substr(0, every.size()) != every)
    return common::fail(fmt::format("unsupported schedule specification: {}", spec));
  auto d = gofmt::parseDuration(spec.substr(every.size()));
  if (!d) return common::fail(fmt::format("failed to parse duration {}: {}", spec, d.error().text()));
  // "@every 2.5s" gives 2 s; "@every 300ms" is cut to 0 and lifted to 1 s, since a zero period
  // would make the loop spin.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(*d);
  return std::max(whole, std::chrono::seconds(1));
}

common::Result<EntryID> Scheduler::AddJob(const std::string& spec, Job job, asio::any_io_executor where) {
  auto period = parseSpec(spec);
  if (!period) return std::unexpected(period.error());
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    const EntryID id = next_++;
    entry = std::make_shared<Entry>(where ? where : ex_, id, spec, *period, std::move(job));
    entries_.emplace(id, entry);
  }
  asio::co_spawn(entry->strand, tick(entry), [id = entry->id](std::exception_ptr e) {
    if (e) logger::Errorf("定时任务{}停止: {}", id, common::exceptionText(e));
  });
  return entry->id;
}

std::vector<ScheduleEntry> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<ScheduleEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back({id, e->spec});
  return out;
}

size_t Scheduler::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Scheduler::Remove(EntryID id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // The flag goes up before the cancel: the loop ignores the wait's result, so a cancelled wait
  // without the flag would pass for a tick and start the job.
  entry->removed = true;
  asio::post(entry->strand, [entry] { entry->timer.cancel(); });
}

asio::awaitable<void> Scheduler::tick(std::shared_ptr<Entry> entry) {
  constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
  auto next = std::chrono::steady_clock::now() + entry->period;
  while (!entry->removed) {
    entry->timer.expires_at(next);
    co_await entry->timer.async_wait(asTuple);
    if (entry->removed) break;
    // Ticks keep their rhythm; after a stall the next one is a period away.
    next += entry->period;
    // With a period of 5 s and a tick due at 10 s, waking at 10.1 s leaves next at 15 s; waking at
    // 27 s moves it to 32 s.
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + entry->period;
    if (entry->running.exchange(true)) {  // previous run still going: skip
      metrics::Metrics::get().ticksSkipped.Increment();
      continue;
    }
    // The handler's copy of the entry keeps the job's function object, and a lambda's captures
    // with it, alive until the run ends. The flag is cleared after an exception too, else one
    // failure would block later runs.
    asio::co_spawn(entry->ex, entry->job(), [entry](std::exception_ptr e) {
      entry->running = false;
      if (e) logger::Errorf("定时任务{}执行失败: {}", entry->id, common::exceptionText(e));
    });
  }
}

}  // namespace services
