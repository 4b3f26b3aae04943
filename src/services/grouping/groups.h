#pragma once
// Device groups: the devices reached through one field unit (one phone
// number). A group is shared by everybody who takes it from the dictionary
// (the connection server, the poll job): a change made through one holder,
// such as the address adjustment at login, is seen by the others. Readers
// take a snapshot of the list, so a poll run never sees a half-made change.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/models.h"

namespace services {

class DeviceGroup {
 public:
  using List = std::vector<models::Device>;

  explicit DeviceGroup(List devices = {});

  // The current list; it stays valid and unchanged while the caller holds it.
  std::shared_ptr<const List> devices() const;
  size_t size() const;

  // Changes the list: `change` works on a copy, which then replaces the list
  // for every holder. Changes are made one at a time.
  void update(const std::function<void(List&)>& change);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const List> current_;
};

// Phone number -> device group, safe for concurrent use.
class DeviceGroups {
 public:
  std::shared_ptr<DeviceGroup> find(const std::string& phone) const;
  // Appends the devices to the phone's group, creating the group when the
  // phone has none yet.
  void append(const std::string& phone, DeviceGroup::List devices);
  void clear();
  size_t size() const;
  // Every group's current list, ordered by phone.
  std::map<std::string, std::shared_ptr<const DeviceGroup::List>> snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DeviceGroup>> groups_;
};

}  // namespace services
