/*
 * Builds cluster members for the tests and stands in for the connections they would serve.
 * joinMember hands a TestMember's RecordingLocal to cluster::join and keeps the cluster it
 * returns; login then registers a phone there and holds it under the epoch received. The cluster
 * calls back into the local while tests read its records, so one mutex guards them and readers get
 * copies.
 */
#include "members.h"

#include <fmt/format.h>

namespace clustertest {

void RecordingLocal::retire(const std::string& phone, uint64_t epoch) {
  std::lock_guard lk(mu_);
  retired_.emplace_back(phone, epoch);
  // A retire for epoch 3 leaves a phone alone that has since been held under epoch 5.
  if (auto it = held_.find(phone); it != held_.end() && it->second == epoch) held_.erase(it);
}

cluster::Answer RecordingLocal::carryOut(const entity::Command& cmd, cluster::Clock::time_point) {
  {
    std::lock_guard lk(mu_);
    carried_.push_back(cmd);
  }
  if (cmd.Id.starts_with("ok-"))
    return cluster::Answer{200, driver::Value{{"device", cmd.Id}, {"serialNo", cmd.SerialNo}}, {}};
  return cluster::Answer{400, {}, fmt::format("设备{}写入失败", cmd.Id)};
}

std::vector<std::pair<std::string, uint64_t>> RecordingLocal::heldPhones() const {
  std::lock_guard lk(mu_);
  return {held_.begin(), held_.end()};
}

void RecordingLocal::hold(const std::string& phone, uint64_t epoch) {
  std::lock_guard lk(mu_);
  held_[phone] = epoch;
}

std::vector<std::pair<std::string, uint64_t>> RecordingLocal::retired() const {
  std::lock_guard lk(mu_);
  return retired_;
}

std::vector<entity::Command> RecordingLocal::carriedOut() const {
  std::lock_guard lk(mu_);
  return carried_;
}

cluster::Settings settingsFor(const std::string& name, const std::string& instance, const std::string& secret) {
  cluster::Settings s;
  s.enable = true;
  s.name = name;
  s.instance = instance;
  s.topicPrefix = "ravik-cluster";
  s.secret = secret;
  // The timeout is five heartbeats long, so a single late one does not expire a member.
  s.heartbeat = std::chrono::milliseconds(300);
  s.memberTimeout = std::chrono::milliseconds(1500);
  s.forwardTimeout = std::chrono::milliseconds(5000);
  return s;
}

uint64_t TestMember::login(const std::string& phone) {
  const uint64_t epoch = cluster->registered(phone);
  local.hold(phone, epoch);
  return epoch;
}

common::Result<std::unique_ptr<TestMember>> joinMember(const cluster::Settings& settings, const mq::Config& mq) {
  auto m = std::make_unique<TestMember>();
  // The member is on the heap before its local is passed on, so the local's address stays valid
  // when the pointer is returned.
  auto c = cluster::join(settings, mq, m->local);
  if (!c) return common::fail(c.error());
  m->cluster = std::move(*c);
  return m;
}

bool knowsOwner(const cluster::Cluster& c, const std::string& phone, const std::string& instance) {
  auto o = c.ownerOf(phone);
  return o && o->instance == instance;
}

bool seesMember(const cluster::Cluster& c, const std::string& instance) {
  for (const auto& m : c.members())
    if (m.instance == instance && !m.self) return true;
  return false;
}

}  // namespace clustertest
