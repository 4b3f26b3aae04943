#pragma once
// One configuration of the driver, built whole and then shared read-only:
// the parsed document (for commands) and, per phone, the devices its unit
// serves with their read plans. A reconfiguration builds a new snapshot and
// swaps it in one step, so every reader sees the old or the new one.

#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/pointplan/point_plan.h"
#include "models/models.h"
#include "services/grouping/builder.h"
#include "services/poll/read_plan.h"

namespace services {

// How a device is read and where its readings go in its point: everything
// of its poll that follows from its tags alone. Devices given the same tags
// (all those that take their table's template, the usual shape) share one,
// so a fleet of them holds its tag records once, not once per device.
struct ReadLayout {
  common::Result<std::vector<ReadBlock>> Plan = common::fail("tagsTrim,点表长度为0");
  // Each block's first tag's place in the device's compiled point.
  std::vector<uint32_t> BlockPlaces;
  // Per place in the point: its data type publishes the decoded value
  // whole, not the first element of a list.
  std::vector<bool> WholeAt;
  size_t TagCount = 0;  // the tags the layout was made from, left-out ones included
};

// The layout of a device with no tags.
std::shared_ptr<const ReadLayout> emptyLayout();

struct PlannedDevice {
  // As grouped, without its tags and commands: the layout holds what the
  // poll needs of the tags, and commands are resolved from the document.
  models::Device Device;
  std::shared_ptr<const ReadLayout> Layout = emptyLayout();
  // The device's point, compiled with the read plan's tags in block order
  // (none without a plan).
  std::shared_ptr<const driver::PointPlan> Point;

  const common::Result<std::vector<ReadBlock>>& plan() const { return Layout->Plan; }
};

// The devices behind one phone, in group order.
struct PhoneGroup {
  std::string Phone;
  std::vector<PlannedDevice> Devices;
  // How often the unit is polled: the first device's interval, at least a
  // second.
  std::chrono::seconds period() const;
  // Why the unit cannot be polled on that period (one the clock cannot
  // count in nanoseconds: a timer would overflow and fire at once, run
  // after run); none when it can.
  std::optional<std::string> periodFault() const;
};

struct ConfigSnapshot {
  uint64_t Generation = 0;
  std::shared_ptr<const models::Config> Document = std::make_shared<models::Config>();
  std::map<std::string, std::shared_ptr<const PhoneGroup>> Groups;  // phone -> group

  std::shared_ptr<const PhoneGroup> group(const std::string& phone) const;
};

// The snapshot of `document` with the device groups built from it.
std::shared_ptr<ConfigSnapshot> buildSnapshot(uint64_t generation, std::shared_ptr<const models::Config> document,
                                              const DeviceGroups& groups);

// What a start request makes of its parsed document: the device groups
// (shown to `inspect` before they go), the snapshot built from them, and the
// document kept without its tag lists: only the build reads those, and
// commands need the devices' settings alone.
std::shared_ptr<ConfigSnapshot> applyDocument(uint64_t generation, std::shared_ptr<models::Config> document,
                                              const std::function<void(const DeviceGroups&)>& inspect);

}  // namespace services
