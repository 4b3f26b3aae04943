/*
 * Keeps which member owns each phone, so that members who hear the same registrations in a
 * different order settle on the same owner. A local registration takes an epoch one past the
 * highest seen, and an announcement replaces an entry only when it ranks later. Removals match on
 * the recorded owner and never lower the highest epoch.
 */
#include "services/cluster/owner_table.h"

#include <algorithm>
#include <tuple>

namespace cluster {

bool laterThan(const Owner& a, const Owner& b) { return std::tie(a.epoch, a.instance) > std::tie(b.epoch, b.instance); }

Owner OwnerTable::registerHere(const std::string& phone) {
  Owner mine{self_, highest_ + 1};
  highest_ = mine.epoch;
  owners_[phone] = mine;
  return mine;
}

OwnerTable::Outcome OwnerTable::announce(const std::string& phone, const Owner& owner) {
  // Runs before any comparison, so even a losing announcement raises the counter: after hearing
  // epoch 9, the next registration here gets 10.
  observeEpoch(owner.epoch);
  Outcome out;
  auto it = owners_.find(phone);
  if (it == owners_.end()) {
    owners_.emplace(phone, owner);
    out.taken = true;
    return out;
  }
  const Owner& current = it->second;
  // A repeat of the recorded registration counts as taken and retires nothing.
  if (current.instance == owner.instance && current.epoch == owner.epoch) {
    out.taken = true;
    return out;
  }
  if (!laterThan(owner, current)) return out;
  // Must precede the assignment below, since current refers to the entry being overwritten.
  if (current.instance == self_ && owner.instance != self_) out.retireHere = current.epoch;
  it->second = owner;
  out.taken = true;
  return out;
}

bool OwnerTable::drop(const std::string& phone, const Owner& owner) {
  auto it = owners_.find(phone);
  // A late drop for epoch 4 leaves a newer registration with epoch 6 in place.
  if (it == owners_.end() || it->second.instance != owner.instance || it->second.epoch != owner.epoch) return false;
  owners_.erase(it);
  return true;
}

std::vector<std::string> OwnerTable::removeInstance(const std::string& instance) {
  std::vector<std::string> gone;
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second.instance == instance) {
      gone.push_back(it->first);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

void OwnerTable::observeEpoch(uint64_t epoch) { highest_ = std::max(highest_, epoch); }

std::optional<Owner> OwnerTable::ownerOf(const std::string& phone) const {
  auto it = owners_.find(phone);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

size_t OwnerTable::countOf(const std::string& instance) const {
  return static_cast<size_t>(
      std::count_if(owners_.begin(), owners_.end(), [&](const auto& e) { return e.second.instance == instance; }));
}

std::vector<std::pair<std::string, uint64_t>> OwnerTable::heldBy(const std::string& instance) const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [phone, owner] : owners_)
    if (owner.instance == instance) out.emplace_back(phone, owner.epoch);
  return out;
}

}  // namespace cluster
