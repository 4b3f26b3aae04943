/*
 * Keeps each phone's devices as an unchanging list behind a shared pointer: readers copy the
 * pointer under a short lock, while a change builds a new list and swaps it in. append and
 * snapshot take the dictionary's lock before a group's, so a change function must not call back
 * into the dictionary.
 */
#include "services/grouping/groups.h"

namespace services {

DeviceGroup::DeviceGroup(List devices) : current_(std::make_shared<const List>(std::move(devices))) {}

std::shared_ptr<const DeviceGroup::List> DeviceGroup::devices() const {
  std::lock_guard lock(mu_);
  return current_;
}

size_t DeviceGroup::size() const {
  std::lock_guard lock(mu_);
  return current_->size();
}

void DeviceGroup::update(const std::function<void(List&)>& change) {
  std::lock_guard lock(mu_);
  // If change throws, current_ is still the old list. It runs under mu_, which is not recursive,
  // so it must not call this group's methods.
  auto next = std::make_shared<List>(*current_);
  change(*next);
  current_ = std::move(next);
}

std::shared_ptr<DeviceGroup> DeviceGroups::find(const std::string& phone) const {
  std::shared_lock lock(mu_);
  auto it = groups_.find(phone);
  return it == groups_.end() ? nullptr : it->second;
}

void DeviceGroups::append(const std::string& phone, DeviceGroup::List devices) {
  std::unique_lock lock(mu_);
  auto& slot = groups_[phone];
  if (!slot) {
    slot = std::make_shared<DeviceGroup>(std::move(devices));
    return;
  }
  slot->update([&](DeviceGroup::List& list) {
    for (auto& d : devices) list.push_back(std::move(d));
  });
}

void DeviceGroups::clear() {
  std::unique_lock lock(mu_);
  // Holders keep their group alive, but a later append for the same phone creates a separate one.
  groups_.clear();
}

size_t DeviceGroups::size() const {
  std::shared_lock lock(mu_);
  return groups_.size();
}

std::map<std::string, std::shared_ptr<const DeviceGroup::List>> DeviceGroups::snapshot() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::shared_ptr<const DeviceGroup::List>> out;
  for (const auto& [phone, group] : groups_) out.emplace(phone, group->devices());
  return out;
}

}  // namespace services
