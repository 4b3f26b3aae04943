#include "services/session/snapshot.h"

#include <algorithm>

#include "services/poll/publish.h"

namespace services {

std::chrono::seconds PhoneGroup::period() const {
  const int64_t interval = Devices.empty() ? 0 : Devices.front().Device.DeviceConfig.Settings.Interval;
  return std::chrono::seconds(std::max<int64_t>(interval, 1));
}

std::shared_ptr<const PhoneGroup> ConfigSnapshot::group(const std::string& phone) const {
  auto it = Groups.find(phone);
  return it == Groups.end() ? nullptr : it->second;
}

namespace {

// The point's tags are the planned blocks' tags, block after block: the
// order the poll run reads them in.
void compilePoint(PlannedDevice& pd, tagvalue::RulesBook& rules) {
  std::vector<entity::Tag> tags;
  for (const ReadBlock& block : *pd.Plan) {
    pd.BlockPlaces.push_back(static_cast<uint32_t>(tags.size()));
    for (const models::Tag& t : block.Tags) {
      tags.push_back(t.Tag);
      pd.WholeAt.push_back(publishedWhole(t.DataType));
    }
  }
  // The table stays empty: the writer looks the device up.
  pd.Point = std::make_shared<const driver::PointPlan>("", pd.Device.Id, "", tags, std::map<std::string, std::string>{},
                                                       &rules);
}

}  // namespace

std::shared_ptr<ConfigSnapshot> buildSnapshot(uint64_t generation, std::shared_ptr<const models::Config> document,
                                              const DeviceGroups& groups) {
  auto snap = std::make_shared<ConfigSnapshot>();
  snap->Generation = generation;
  snap->Document = std::move(document);
  // Equal value rules are compiled once for the whole configuration.
  tagvalue::RulesBook rules;
  for (const auto& [phone, list] : groups) {
    auto group = std::make_shared<PhoneGroup>();
    group->Phone = phone;
    group->Devices.reserve(list.size());
    for (const models::Device& d : list) {
      PlannedDevice pd;
      pd.Device = d;
      // A unit's devices are only ever polled after its login; their
      // addresses are adjusted once, here.
      if (pd.Device.DeviceConfig.Settings.AutoAddr) shiftToZeroBased(pd.Device.DeviceConfig.Tags);
      pd.Plan = tagsTrim(pd.Device);
      if (pd.Plan) compilePoint(pd, rules);
      group->Devices.push_back(std::move(pd));
    }
    snap->Groups.emplace(phone, std::move(group));
  }
  return snap;
}

}  // namespace services
