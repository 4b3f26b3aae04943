#include "services/client.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

#include "common/govalue.h"
#include "host/config/config.h"

namespace services {

namespace {

size_t ioThreadCount(size_t wanted) {
  if (wanted > 0) return wanted;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Client::Client(size_t ioThreads)
    : work_(asio::make_work_guard(io_)), C(io_.get_executor()), snapshot_(std::make_shared<ConfigSnapshot>()) {
  const size_t n = ioThreadCount(ioThreads);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Client::~Client() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<const ConfigSnapshot> Client::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

uint64_t Client::nextGeneration() {
  std::lock_guard lock(mu_);
  return generation_ + 1;
}

void Client::retire() {
  std::lock_guard lock(mu_);
  auto empty = std::make_shared<ConfigSnapshot>();
  empty->Generation = ++generation_;
  snapshot_ = std::move(empty);
}

void Client::install(std::shared_ptr<const ConfigSnapshot> snap) {
  const logger::Logger log = serverLog();
  std::lock_guard lock(mu_);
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
  for (const auto& e : entries) C.Remove(e.ID);
  std::lock_guard lock(mu_);
  for (auto& [phone, unit] : units_) unit.job.reset();
}

void Client::closeConnections(const logger::Logger& log) {
  std::unordered_map<std::string, Unit> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(units_);
  }
  if (taken.empty()) return;
  // One task per connection, each on its connection's strand; wait for all.
  std::vector<std::future<void>> done;
  done.reserve(taken.size());
  for (auto& [phone, unit] : taken) {
    if (unit.job) C.Remove(*unit.job);
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    asio::post(unit.conn->strand(), [conn = unit.conn, phone = phone, finished, log] {
      if (auto closed = conn->closeOnStrand(); !closed) log.Errorf("关闭 [{}] 错误,{}", phone, closed.error().text());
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
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Phone < b.Phone; });
  return out;
}

size_t Client::connectionCount() const {
  std::lock_guard lock(mu_);
  return units_.size();
}

void Client::registerUnit(const std::string& phone, std::shared_ptr<modbus::UnitConnection> conn) {
  const logger::Logger log = serverLog();
  std::lock_guard lock(mu_);
  auto [it, fresh] = units_.try_emplace(phone);
  // A replaced connection stays usable by a run that already holds it and
  // is closed when the last holder lets go.
  it->second.conn = std::move(conn);
  if (!fresh) {
    log.Debugf("手机号[{}]对应的连接存在，只更新连接，不需要开启定时任务！", phone);
    return;
  }
  log.Debugf("手机号[{}]对应的连接不存在，添加连接然后开启定时任务！", phone);
  addJobLocked(phone, it->second, log);
}

void Client::addJobLocked(const std::string& phone, Unit& unit, const logger::Logger& log) {
  auto group = snapshot_->group(phone);
  if (!group) {
    log.Debugf("手机号：{}没有找到对应的设备！", phone);
    return;
  }
  log.Debugf("手机号：{}对应的设备数：{}", phone, group->Devices.size());
  if (group->Devices.empty()) return;
  auto id = C.AddJob(group->spec(), [this, phone, group] { return pollRun(phone, group); });
  if (id) {
    unit.job = *id;
    unit.generation = snapshot_->Generation;
    return;
  }
  const auto& first = group->Devices.front().Device;
  const std::string message = fmt::format("定时任务失败:{}", id.error().text());
  report(phone, [table = first.Table, device = first.Id, message](driver::App& app) {
    app.LogError(table, device, message);
  });
  log.Errorf("手机号：{}下的设备启动定时任务失败:{}", phone, id.error().text());
}

void Client::report(const std::string& key, std::function<void(driver::App&)> call) {
  driver::App* app = Dg();
  if (!app) return;
  reporter_.post(key, [app, call = std::move(call)] { call(*app); });
}

logger::Logger Client::serverLog() const {
  return logger::WithContext(logger::NewGroupContext(common::Context::background(), driver::Cfg().ServiceID));
}

}  // namespace services
