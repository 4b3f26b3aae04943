#pragma once
// Where the point and warning writers find a device's table when the driver
// names none: the device-to-table caches that start requests fill.

#include <optional>
#include <set>
#include <string>

#include "common/error.h"

namespace driver {

class DeviceTables {
 public:
  virtual ~DeviceTables() = default;
  // The table that listed the device last.
  virtual std::optional<std::string> tableOf(const std::string& deviceId) const = 0;
  // How many tables list the device.
  virtual size_t tableCount(const std::string& deviceId) const = 0;
};

// `table` when given; otherwise the device's only table.
common::Result<std::string> ResolveTable(const DeviceTables* tables, const std::string& table,
                                         const std::string& deviceId);

}  // namespace driver
