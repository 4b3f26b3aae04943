/*
 * Flattens the configuration document into device records that carry their own settings, grouped
 * by phone, so polling need not look back at tables or driver-wide defaults. Models2Devices merges
 * a table's tags once, resolves its devices one by one through resolveUnit and the tag rules, and
 * appends the results to the caller's groups. TypeToQua supplies the default lengths, and
 * SortTagByOffset gives the read planning its address order.
 */
#include "services/grouping/builder.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "services/codec/data_types.h"

namespace services {

namespace {

// `templateTags`: the table's tags merged with none, what every device
// without tags of its own takes.
models::Device resolve(const models::Device& doc, const models::table& t, const models::Config& c,
                       const std::vector<models::Tag>& templateTags) {
  models::Device d = doc;
  resolveUnit(d, t, c);
  auto& s = d.DeviceConfig.Settings;
  // The device's own Interval is not consulted: a value in its record is overwritten here.
  s.Interval = t.DeviceConfig.Settings.Interval != 0 ? t.DeviceConfig.Settings.Interval : c.Device.Settings.Interval;
  d.Table = t.Id;
  s.Model = t.Id;
  s.ModelValue = t.DeviceConfig.Settings.Value;
  // With OverWrite set the device's tags stay as they are, even when the list is empty.
  if (!s.OverWrite)
    d.DeviceConfig.Tags =
        d.DeviceConfig.Tags.empty() ? templateTags : tagsMerge(t.DeviceConfig.Tags, d.DeviceConfig.Tags);
  if (d.DeviceConfig.Commands.empty()) d.DeviceConfig.Commands = t.DeviceConfig.Commands;
  // Runs after the merge so that inherited tags get a length too. Only 0 counts as unset: a
  // negative length stays, and tagsTrim later leaves that tag out.
  for (auto& tag : d.DeviceConfig.Tags)
    if (tag.Length == 0) tag.Length = TypeToQua(tag.DataType);
  return d;
}

}  // namespace

void resolveUnit(models::Device& d, const models::table& t, const models::Config& c) {
  auto& s = d.DeviceConfig.Settings;
  if (s.Phone.empty()) s.Phone = t.DeviceConfig.Settings.Phone;
  if (s.Phone.empty()) s.Phone = c.Device.Settings.Phone;
  s.AutoAddr = t.DeviceConfig.Settings.AutoAddr;
  d.Table = t.Id;
}

void Models2Devices(const models::Config& config, DeviceGroups& devices) {
  // Collected per phone first, so each group is installed once and keeps
  // document order: table by table, device by device.
  std::vector<std::string> phones;
  std::unordered_map<std::string, std::vector<models::Device>> byPhone;
  for (const auto& t : config.Tables) {
    // Merged once per table rather than once per device: the table's own
    // duplicate ids resolve the same way every time.
    const std::vector<models::Tag> templateTags = tagsMerge(t.DeviceConfig.Tags, {});
    for (const auto& doc : t.Devices) {
      models::Device d = resolve(doc, t, config, templateTags);
      // Refers into d, so the phone must be copied into byPhone and phones before d is moved away.
      const std::string& phone = d.DeviceConfig.Settings.Phone;
      if (phone.empty()) continue;  // reached through no unit: never polled
      auto [it, fresh] = byPhone.try_emplace(phone);
      if (fresh) phones.push_back(phone);
      it->second.push_back(std::move(d));
    }
  }
  // A group already present in devices is extended, not replaced.
  for (const auto& phone : phones) {
    auto& group = devices[phone];
    for (auto& d : byPhone[phone]) group.push_back(std::move(d));
  }
}

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& tableTags,
                                   const std::vector<models::Tag>& deviceTags) {
  std::vector<models::Tag> out;
  out.reserve(tableTags.size() + deviceTags.size());
  std::unordered_map<std::string, size_t> at;
  auto put = [&](const models::Tag& tag) {
    // The map holds each id's position in out, so a repeated id replaces the earlier tag where it
    // stands. Table tags A, B with device tags B, C give A, the device's B, C.
    auto [it, fresh] = at.try_emplace(tag.Tag.ID, out.size());
    if (fresh)
      out.push_back(tag);
    else
      out[it->second] = tag;
  };
  for (const auto& tag : tableTags) put(tag);
  for (const auto& tag : deviceTags) put(tag);
  return out;
}

int64_t TypeToQua(std::string_view dataType) {
  const DataType* type = findDataType(dataType);
  return type ? type->registers : 1;
}

std::vector<models::Tag> SortTagByOffset(const std::vector<models::Tag>& tags) {
  std::vector<models::Tag> out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    models::Tag c;
    c.Tag = t.Tag;
    c.Value = t.Value;
    c.Offset = t.Offset;
    c.Area = t.Area;
    c.DataType = t.DataType;
    c.Length = t.Length;
    out.push_back(std::move(c));
  }
  // A stable sort, so tags that share an offset keep their configured order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  return out;
}

}  // namespace services
