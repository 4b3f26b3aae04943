#pragma once
// The device table builder: turns the configuration document into device
// groups (one per phone number) with every setting resolved, and the
// orderings of tags and write operations by address.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/models.h"
#include <map>
#include <string>

namespace services {

// Phone number -> the devices reached through that unit, in document order.
using DeviceGroups = std::map<std::string, std::vector<models::Device>>;

// Fills `devices` (emptied by the caller) from the document. Each grouped
// device is a copy of the document's record:
// - phone: the device's, else the table's, else the driver-wide one;
// - interval: the table's when not 0, else the driver-wide one;
// - Table and Settings.Model: the table id; Settings.ModelValue: the table's value;
// - AutoAddr: the table's; Unit, OverWrite, Value: the device's own;
// - tags: merged with the table's unless OverWrite, then default lengths;
// - commands: the device's, else the table's.
// Devices without a phone at any level are left out.
void Models2Devices(const models::Config& config, DeviceGroups& devices);

// What ties a device to its unit, resolved in place: the phone (the
// device's, else the table's, else the driver-wide one), AutoAddr (the
// table's) and Table. The poll groups and the write commands both use it.
void resolveUnit(models::Device& d, const models::table& t, const models::Config& c);

// The units count addresses from one where the requests count from zero:
// lowers the Offset of every item (tags, write ops) by one.
template <class Items>
void shiftToZeroBased(Items& items) {
  for (auto& item : items) item.Offset -= 1;
}

// Table tags with the device's tags put over them by id. The result holds
// copies, in table order with new device tags after them.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& tableTags,
                                   const std::vector<models::Tag>& deviceTags);

// Default register count of a data type (exact names), as the data type
// table gives it; 1 for a name it does not know.
int64_t TypeToQua(std::string_view dataType);

// A new list ordered by Offset, smallest first. The copies keep the tag
// record, Value, Offset, Area, DataType and Length (Single, Params,
// ValueBytes and Index left empty).
std::vector<models::Tag> SortTagByOffset(const std::vector<models::Tag>& tags);

}  // namespace services
