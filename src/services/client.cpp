/*
 * Runs one thread per io_context and keeps the registry of logged-in units, by phone, beside the
 * configuration snapshot that says which devices a phone has. A login enters through registerUnit,
 * which stores the connection and adds a poll job if the snapshot has devices for that phone.
 * Units that came in without a job get their chance in install; one that still has a job keeps it
 * there, so old jobs have to go through removeJobs first. One mutex guards registry, snapshot and
 * generation, and the JSON and console views copy shared pointers out under it before they do the
 * slower work.
 */
#include "services/client.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "common/govalue.h"
#include "host/config/config.h"
#include "metrics/metrics.h"
#include "services/unit_log_tap.h"

namespace services {

namespace {

// hardware_concurrency() may return 0 when the count is unknown; the lower bound of 2 covers that
// case too.
size_t ioThreadCount(size_t wanted) {
  if (wanted > 0) return wanted;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

// Held by pointer because an io_context can be neither copied nor moved, and the threads keep its
// address.
std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  // Concurrency hint 1: each context is run by one thread only.
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

}  // namespace

Client::Client(size_t ioThreads)
    : ios_(makeContexts(ioThreadCount(ioThreads))),
      C(ios_.front()->get_executor()),
      snapshot_(std::make_shared<ConfigSnapshot>()) {
  for (auto& io : ios_) {
    // The guard has to be in place before the thread starts: run() returns as soon as a context
    // has no work, and the thread would end before the first unit arrives.
    work_.push_back(asio::make_work_guard(*io));
    // The index is taken before the new thread is added, so names start at ravik-io-0. Linux
    // accepts 15 characters, which leaves six digits after the prefix.
    threads_.emplace_back([ctx = io.get(), name = fmt::format("ravik-io-{}", threads_.size())] {
      // Named, so that top -H and profiles tell the io threads apart.
      pthread_setname_np(pthread_self(), name.c_str());
      modbus::markIoThread();
      ctx->run();
    });
  }
}

// stop() makes run() return without working off what is still queued. The joins must come before
// the members go: handlers use them, and destroying a joinable std::thread ends the process. The
// contexts, declared first, are destroyed last, after the registry and the scheduler.
Client::~Client() {
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) t.join();
}

// Round robin: with 3 contexts the tickets 0, 1, 2, 3 give contexts 0, 1, 2, 0. Relaxed order is
// enough, since the counter publishes no other data.
asio::io_context& Client::nextIo() { return *ios_[nextIo_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }

// The caller shares ownership, so the snapshot it got stays valid and unchanged after install or
// retire has swapped in another.
std::shared_ptr<const ConfigSnapshot> Client::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// Looks ahead without taking the number: two calls in a row give the same value until install or
// retire moves the counter.
uint64_t Client::nextGeneration() {
  std::lock_guard lock(mu_);
  return generation_ + 1;
}

// The empty snapshot uses up a generation of its own. With 4 in force, retire installs an empty 5,
// and nextGeneration then answers 6.
void Client::retire() {
  std::lock_guard lock(mu_);
  auto empty = std::make_shared<ConfigSnapshot>();
  empty->Generation = ++generation_;
  snapshot_ = std::move(empty);
}

void Client::install(std::shared_ptr<const ConfigSnapshot> snap) {
  const logger::Logger log = serverLog();
  std::lock_guard lock(mu_);
  // The maximum keeps the counter from running backwards when a snapshot carries a number lower
  // than one already used.
  generation_ = std::max(generation_, snap->Generation);
  snapshot_ = std::move(snap);
  // Units whose login completed between the end of the old configuration
  // and now are registered without a job: give them the new one.
  for (auto& [phone, unit] : units_)
    if (!unit.job) addJobLocked(phone, unit, log);
}

void Client::removeJobs(const logger::Logger& log) {
  const auto entries = C.Entries();
  if (log.enabled(logger::RecordLevel::Debug)) {
    std::vector<std::string> shown;
    for (const auto& e : entries) shown.push_back(fmt::format("{{ID:{} Spec:{}}}", e.ID, e.Spec));
    log.Debugf("所有的定时任务:[{}]", fmt::join(shown, " "));
  }
  // Works on the copied list and before mu_ is taken, so the scheduler is not called under the
  // registry's lock here.
  for (const auto& e : entries) C.Remove(e.ID);
  std::lock_guard lock(mu_);
  // Forgetting the ids is what lets the next install recognise these units as jobless and give
  // them new jobs.
  for (auto& [phone, unit] : units_) unit.job.reset();
}

// Must not run on an io thread, and the contexts must still be running: it blocks until tasks
// posted to the connections' strands are done, and a blocked io thread could never run its own.
void Client::closeConnections(const logger::Logger& log) {
  std::unordered_map<std::string, Unit> taken;
  {
    std::lock_guard lock(mu_);
    // Emptying the registry in one swap keeps the lock short. A unit that registers after this
    // point lands in the fresh map and is neither closed nor counted here.
    taken.swap(units_);
  }
  if (taken.empty()) return;
  metrics::Metrics::get().unitsConnected.Decrement(static_cast<double>(taken.size()));
  // One task per connection, each on its connection's strand; wait for all.
  std::vector<std::future<void>> done;
  done.reserve(taken.size());
  for (auto& [phone, unit] : taken) {
    if (unit.job) C.Remove(*unit.job);
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post(unit.conn->strand(), [conn = unit.conn, phone = phone, finished, log] {
      if (auto closed = conn->closeOnStrand(); !closed) log.Errorf("关闭 [{}] 错误,{}", phone, closed.error().text());
      // Reached after a failed close as well, which is only logged; otherwise the wait below would
      // not end.
      finished->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

std::shared_ptr<modbus::UnitConnection> Client::connection(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  return it == units_.end() ? nullptr : it->second.conn;
}

std::vector<Client::UnitState> Client::units() const {
  std::lock_guard lock(mu_);
  std::vector<UnitState> out;
  out.reserve(units_.size());
  for (const auto& [phone, unit] : units_) out.push_back({phone, unit.job.has_value(), unit.generation});
  // The hash map has no useful order, so the result is sorted by phone to stay comparable between
  // calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Phone < b.Phone; });
  return out;
}

std::shared_ptr<UnitStats> Client::unitStats(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  return it == units_.end() ? nullptr : it->second.stats;
}

std::vector<Client::UnitView> Client::unitViews(const std::optional<std::string>& phone) const {
  std::vector<UnitView> out;
  std::shared_ptr<const ConfigSnapshot> snap;
  {
    // The groups are looked up after the lock: io threads take it too.
    std::lock_guard lock(mu_);
    snap = snapshot_;
    // An unknown phone gives an empty list, not an error.
    if (phone) {
      if (auto it = units_.find(*phone); it != units_.end())
        out.push_back({it->first, it->second.conn, it->second.stats, nullptr});
    } else {
      out.reserve(units_.size());
      for (const auto& [p, unit] : units_) out.push_back({p, unit.conn, unit.stats, nullptr});
    }
  }
  for (UnitView& v : out) v.group = snap->group(v.phone);
  return out;
}

namespace {

// Formats a time as UTC with milliseconds: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
// gmtime_r fills the caller's buffer, where gmtime would share one between threads.
std::string utcText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

std::string Client::unitsJson(const std::optional<std::string>& phone) const {
  struct Row {
    std::string phone;
    std::shared_ptr<UnitStats> stats;
  };
  // Rows and snapshot are taken under the same lock, so they belong together; sorting and building
  // the JSON then happen without holding up logins.
  std::vector<Row> rows;
  std::shared_ptr<const ConfigSnapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snapshot_;
    for (const auto& [p, unit] : units_)
      if (!phone || p == *phone) rows.push_back({p, unit.stats});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.phone < b.phone; });
  nlohmann::json units = nlohmann::json::array();
  for (const Row& row : rows) {
    nlohmann::json u;
    u["phone"] = row.phone;
    nlohmann::json devices = nlohmann::json::array();
    // A phone without a group in this snapshot still gets its row, with an empty device list.
    if (auto group = snap->group(row.phone))
      for (const auto& d : group->Devices) devices.push_back({{"table", d.Device.Table}, {"id", d.Device.Id}});
    u["devices"] = std::move(devices);
    if (const UnitStats* s = row.stats.get()) {
      u["remote"] = s->remote();
      u["loginTime"] = utcText(s->loginTime());
      const auto last = s->lastPoll();
      // Null until the unit has a last poll to show.
      u["lastPollTime"] = last ? nlohmann::json(utcText(*last)) : nlohmann::json(nullptr);
      u["lastPollOutcome"] = pollOutcomeName(s->lastPollOutcome());
      u["exchangesOk"] = s->exchangesOk();
      u["exchangesFailed"] = s->exchangesFailed();
      u["lastError"] = s->lastError();
    }
    units.push_back(std::move(u));
  }
  // Phone numbers, ids and error texts are whatever the units and the
  // start document sent: dump them with invalid UTF-8 replaced, not thrown.
  return nlohmann::json{{"units", std::move(units)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t Client::connectionCount() const {
  std::lock_guard lock(mu_);
  return units_.size();
}

void Client::registerUnit(const std::string& phone, std::shared_ptr<modbus::UnitConnection> conn,
                          std::shared_ptr<UnitStats> stats) {
  const logger::Logger log = serverLog();
  std::lock_guard lock(mu_);
  // Insert and replace are told apart in one step under the lock, so two logins of the same phone
  // cannot both count as new and add two jobs.
  auto [it, fresh] = units_.try_emplace(phone);
  // A replaced connection stays usable by a run that already holds it and
  // is closed when the last holder lets go.
  it->second.conn = std::move(conn);
  it->second.stats = std::move(stats);
  if (!fresh) {
    metrics::Metrics::get().registrationsReplaced.Increment();
    log.Debugf("手机号[{}]对应的连接存在，只更新连接，不需要开启定时任务！", phone);
    return;
  }
  metrics::Metrics::get().unitsConnected.Increment();
  log.Debugf("手机号[{}]对应的连接不存在，添加连接然后开启定时任务！", phone);
  addJobLocked(phone, it->second, log);
}

void Client::addJobLocked(const std::string& phone, Unit& unit, const logger::Logger& log) {
  // The group is shared with the job below, which goes on using it even after another snapshot is
  // installed; unit.generation records which one it came from.
  auto group = snapshot_->group(phone);
  if (!group) {
    log.Debugf("手机号：{}没有找到对应的设备！", phone);
    return;
  }
  log.Debugf("手机号：{}对应的设备数：{}", phone, group->Devices.size());
  // As with a missing group, the unit stays registered without a job, and the next install tries
  // again.
  if (group->Devices.empty()) return;
  // The job runs on the unit's connection's strand, where its exchanges
  // run: they need no hop from one executor to the other.
  asio::any_io_executor where;
  if (unit.conn) where = unit.conn->strand();
  auto id = C.AddJob(
      group->spec(), [this, phone, group] { return pollRun(phone, group); }, where);
  if (id) {
    // removeJobs and closeConnections rely on this id: the first clears it, the second uses it to
    // remove the job with its unit.
    unit.job = *id;
    unit.generation = snapshot_->Generation;
    return;
  }
  const auto& first = group->Devices.front().Device;
  const std::string message = fmt::format("定时任务失败:{}", id.error().text());
  report(phone,
         [table = first.Table, device = first.Id, message](driver::App& app) { app.LogError(table, device, message); });
  log.Errorf("手机号：{}下的设备启动定时任务失败:{}", phone, id.error().text());
}

void Client::report(const std::string& key, std::function<void(driver::App&)> call) {
  driver::App* app = Dg();
  // Until setApp has provided an App there is nobody to report to, and the call is dropped.
  if (!app) return;
  reporter_.post(key, [app, call = std::move(call), unit = unitStats(key)] {
    if (!unit) return call(*app);
    UnitLogTap tap(*app, *unit);
    call(tap);
  });
}

logger::Logger Client::serverLog() const {
  return logger::WithContext(logger::NewGroupContext(common::Context::background(), driver::Cfg().ServiceID));
}

}  // namespace services
