#pragma once
// Device-to-table caches filled by start requests and read by the point and
// warning writers when they are given a device without a table. Every point
// of a polled device looks its device up here: hashed, as an ordered map's
// walk costs a cache miss per level with thousands of devices.

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
  std::unordered_map<std::string, std::string> tables_;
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
  std::unordered_map<std::string, std::set<std::string>> tables_;
};

}  // namespace driver
