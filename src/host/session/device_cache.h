#pragma once
// Device-to-table caches filled by start requests and read by the point and
// warning writers when they are given a device without a table.

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace driver {

// device id -> the table that listed it last.
class LastTableOfDevice {
 public:
  void set(const std::string& device, const std::string& table);
  std::optional<std::string> get(const std::string& device) const;
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> tables_;
};

// device id -> every table that lists it.
class TablesListingDevice {
 public:
  void add(const std::string& device, const std::string& table);
  // Empty when the device is unknown.
  std::set<std::string> get(const std::string& device) const;
  // How many tables list the device, without copying them (per point).
  size_t count(const std::string& device) const;
  void clear();
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<std::string>> tables_;
};

}  // namespace driver
