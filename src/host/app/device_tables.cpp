/*
 * Settles a device's table: a given name is returned unchecked, and a device listed in several
 * tables is refused.
 */
#include "host/app/device_tables.h"

namespace driver {

common::Result<std::string> ResolveTable(const DeviceTables* tables, const std::string& table,
                                         const std::string& deviceId) {
  if (!table.empty()) return table;
  // Null `tables` fails just like an unknown device.
  std::optional<std::string> found = tables ? tables->tableOf(deviceId) : std::nullopt;
  if (!found) return common::fail("传入表id为空且未在配置中找到");
  if (tables->tableCount(deviceId) > 1) return common::fail("传入表id为空且在配置中找到多个表id");
  return *found;
}

}  // namespace driver
