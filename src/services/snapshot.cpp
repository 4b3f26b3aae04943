#include "services/snapshot.h"

#include <fmt/format.h>

namespace services {

std::string PhoneGroup::spec() const {
  return fmt::format("@every {}s", Devices.empty() ? 0 : Devices.front().Device.DeviceConfig.Settings.Interval);
}

std::shared_ptr<const PhoneGroup> ConfigSnapshot::group(const std::string& phone) const {
  auto it = Groups.find(phone);
  return it == Groups.end() ? nullptr : it->second;
}

void autoAddrHandler(std::vector<models::Device>& devices) {
  for (auto& d : devices) {
    if (!d.DeviceConfig.Settings.AutoAddr) continue;
    for (auto& tag : d.DeviceConfig.Tags) tag.Offset -= 1;
  }
}

std::shared_ptr<ConfigSnapshot> buildSnapshot(uint64_t generation, std::shared_ptr<const models::Config> document,
                                              const DeviceGroups& groups) {
  auto snap = std::make_shared<ConfigSnapshot>();
  snap->Generation = generation;
  snap->Document = std::move(document);
  for (const auto& [phone, list] : groups.snapshot()) {
    // A unit's devices are only ever polled after its login, which is when
    // their addresses are adjusted; adjusting once here gives the same
    // requests without touching shared lists later.
    std::vector<models::Device> devices = *list;
    autoAddrHandler(devices);
    auto group = std::make_shared<PhoneGroup>();
    group->Phone = phone;
    group->Devices.reserve(devices.size());
    for (auto& d : devices) {
      PlannedDevice pd;
      pd.Plan = tagsTrim(d);
      pd.Device = std::move(d);
      group->Devices.push_back(std::move(pd));
    }
    snap->Groups.emplace(phone, std::move(group));
  }
  return snap;
}

}  // namespace services
