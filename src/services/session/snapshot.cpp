#include "services/session/snapshot.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "services/publish/published_value.h"

namespace services {

std::chrono::seconds PhoneGroup::period() const {
  const int64_t interval = Devices.empty() ? 0 : Devices.front().Device.DeviceConfig.Settings.Interval;
  return std::chrono::seconds(std::max<int64_t>(interval, 1));
}

std::optional<std::string> PhoneGroup::periodFault() const {
  // The longest period that nanoseconds hold (about 292 years); the timer
  // adds it to the clock saturating.
  using namespace std::chrono;
  constexpr int64_t longest = duration_cast<seconds>(nanoseconds::max()).count();
  if (period().count() <= longest) return std::nullopt;
  const std::string every = fmt::format("{}s", period().count());
  return fmt::format("failed to parse duration @every {}: time: invalid duration \"{}\"", every, every);
}

std::shared_ptr<const PhoneGroup> ConfigSnapshot::group(const std::string& phone) const {
  auto it = Groups.find(phone);
  return it == Groups.end() ? nullptr : it->second;
}

std::shared_ptr<const ReadLayout> emptyLayout() {
  static const auto empty = std::make_shared<const ReadLayout>();
  return empty;
}

namespace {

// What planning and the point take from a tag; equal lists give equal
// layouts and equal points. `shift` is taken off b's address first.
bool samePlanned(const models::Tag& a, const models::Tag& b, int64_t shift) {
  return a.Offset == b.Offset - shift && a.Area == b.Area && a.Length == b.Length && a.DataType == b.DataType &&
         a.Tag == b.Tag && a.Value == b.Value;
}

bool samePlanned(const std::vector<models::Tag>& a, const std::vector<models::Tag>& b, int64_t shift) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [shift](const models::Tag& x, const models::Tag& y) { return samePlanned(x, y, shift); });
}

size_t planHash(const std::vector<models::Tag>& tags, int64_t shift) {
  size_t h = tags.size();
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (const auto& t : tags) {
    mix(std::hash<std::string>{}(t.Tag.ID));
    mix(std::hash<std::string>{}(t.DataType));
    mix(static_cast<size_t>(t.Offset - shift));
    mix(static_cast<size_t>(t.Area));
    mix(static_cast<size_t>(t.Length));
  }
  return h;
}

std::shared_ptr<const ReadLayout> makeLayout(std::vector<models::Tag> tags) {
  auto layout = std::make_shared<ReadLayout>();
  layout->TagCount = tags.size();
  models::Device planned;
  planned.DeviceConfig.Tags = std::move(tags);
  layout->Plan = tagsTrim(planned);
  if (!layout->Plan) return layout;
  uint32_t places = 0;
  for (const ReadBlock& block : *layout->Plan) {
    layout->BlockPlaces.push_back(places);
    for (const models::Tag& t : block.Tags) {
      layout->WholeAt.push_back(publishedWhole(t.DataType));
      ++places;
    }
  }
  return layout;
}

// The layouts of one configuration, one per distinct tag list. The lists
// are kept only while the snapshot is built.
class LayoutBook {
 public:
  // The layout of `tags`, addresses made zero-based with `autoAddr`. A
  // device whose tags are already known costs no copy of them.
  std::shared_ptr<const ReadLayout> of(const std::vector<models::Tag>& tags, bool autoAddr) {
    if (tags.empty()) return emptyLayout();
    const int64_t shift = autoAddr ? 1 : 0;
    auto& known = byHash_[planHash(tags, shift)];
    for (const auto& k : known)
      if (samePlanned(k.tags, tags, shift)) return k.layout;
    std::vector<models::Tag> shifted = tags;
    if (autoAddr) shiftToZeroBased(shifted);
    auto layout = makeLayout(shifted);
    known.push_back({std::move(shifted), layout});
    return layout;
  }

 private:
  struct Known {
    std::vector<models::Tag> tags;
    std::shared_ptr<const ReadLayout> layout;
  };
  std::unordered_map<size_t, std::vector<Known>> byHash_;
};

// The point's tags are the planned blocks' tags, block after block: the
// order the poll run reads them in. Devices of one layout share the
// compiled tags of the first one's point.
class PointBook {
 public:
  std::shared_ptr<const driver::PointPlan> of(const std::string& deviceId,
                                              const std::shared_ptr<const ReadLayout>& layout) {
    // The table stays empty: the writer looks the device up.
    auto [first, fresh] = byLayout_.try_emplace(layout.get());
    if (!fresh) return std::make_shared<const driver::PointPlan>("", deviceId, "", *first->second);
    std::vector<entity::Tag> tags;
    tags.reserve(layout->WholeAt.size());
    for (const ReadBlock& block : *layout->Plan)
      for (const models::Tag& t : block.Tags) tags.push_back(t.Tag);
    first->second = std::make_shared<const driver::PointPlan>("", deviceId, "", tags,
                                                              std::map<std::string, std::string>{}, &rules_);
    return first->second;
  }

 private:
  // Equal value rules are compiled once for the whole configuration.
  tagvalue::RulesBook rules_;
  std::unordered_map<const ReadLayout*, std::shared_ptr<const driver::PointPlan>> byLayout_;
};

// The device record a poll needs: everything but its tags and commands.
models::Device withoutLists(const models::Device& d) {
  models::Device out;
  out.Id = d.Id;
  out.Table = d.Table;
  out.DeviceConfig.Settings = d.DeviceConfig.Settings;
  return out;
}

}  // namespace

std::shared_ptr<ConfigSnapshot> buildSnapshot(uint64_t generation, std::shared_ptr<const models::Config> document,
                                              const DeviceGroups& groups) {
  auto snap = std::make_shared<ConfigSnapshot>();
  snap->Generation = generation;
  snap->Document = std::move(document);
  // Equal tag lists are planned and compiled once.
  LayoutBook layouts;
  PointBook points;
  for (const auto& [phone, list] : groups) {
    auto group = std::make_shared<PhoneGroup>();
    group->Phone = phone;
    group->Devices.reserve(list.size());
    for (const models::Device& d : list) {
      PlannedDevice pd;
      pd.Device = withoutLists(d);
      // A unit's devices are only ever polled after its login; their
      // addresses are adjusted once, here.
      pd.Layout = layouts.of(d.DeviceConfig.Tags, d.DeviceConfig.Settings.AutoAddr);
      if (pd.plan()) pd.Point = points.of(pd.Device.Id, pd.Layout);
      group->Devices.push_back(std::move(pd));
    }
    snap->Groups.emplace(phone, std::move(group));
  }
  return snap;
}

std::shared_ptr<ConfigSnapshot> applyDocument(uint64_t generation, std::shared_ptr<models::Config> document,
                                              const std::function<void(const DeviceGroups&)>& inspect) {
  // The groups copy every device's tags: the largest thing the build makes,
  // gone when this returns.
  DeviceGroups groups;
  Models2Devices(*document, groups);
  auto drop = [](std::vector<models::Tag>& tags) { std::vector<models::Tag>().swap(tags); };
  for (auto& table : document->Tables) {
    drop(table.DeviceConfig.Tags);
    for (auto& device : table.Devices) drop(device.DeviceConfig.Tags);
  }
  drop(document->Device.Tags);
  if (inspect) inspect(groups);
  return buildSnapshot(generation, std::move(document), groups);
}

}  // namespace services
