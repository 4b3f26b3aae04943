/*
 * Two independent maps from device to table names, each behind its own reader-writer lock: changes
 * take it exclusively, while lookups share it and hand back copies, so callers hold no reference
 * into a map another thread may change.
 */
#include "host/session/device_cache.h"

#include <mutex>

namespace driver {

void LastTableOfDevice::set(const std::string& device, const std::string& table) {
  std::unique_lock lock(mu_);
  tables_[device] = table;
}

std::optional<std::string> LastTableOfDevice::get(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(device);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

void LastTableOfDevice::clear() {
  std::unique_lock lock(mu_);
  // The temporary frees the old entries at the end of this statement, still under the lock.
  std::unordered_map<std::string, std::string>().swap(tables_);  // its buckets too
}

size_t LastTableOfDevice::size() const {
  std::shared_lock lock(mu_);
  return tables_.size();
}

void TablesListingDevice::add(const std::string& device, const std::string& table) {
  std::unique_lock lock(mu_);
  // A new device starts with an empty set; adding the same pair twice still counts one table.
  tables_[device].insert(table);
}

std::set<std::string> TablesListingDevice::get(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(device);
  if (it == tables_.end()) return {};
  return it->second;
}

size_t TablesListingDevice::count(const std::string& device) const {
  std::shared_lock lock(mu_);
  auto it = tables_.find(device);
  return it == tables_.end() ? 0 : it->second.size();
}

void TablesListingDevice::clear() {
  std::unique_lock lock(mu_);
  std::unordered_map<std::string, std::set<std::string>>().swap(tables_);  // its buckets too
}

size_t TablesListingDevice::size() const {
  std::shared_lock lock(mu_);
  // Counts devices, not pairs: one device in three tables gives 1.
  return tables_.size();
}

}  // namespace driver
