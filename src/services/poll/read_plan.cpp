/*
 * Plans which address ranges to request for a device and cuts the answers back into tag values.
 * tagsTrim groups the tags, sorts each group by offset and lets planGroup join neighbours into
 * blocks; after the request, readBlock finds each tag's slice through tagBytes and decodes it. The
 * readings point at the tags stored in the block, so the block must outlive them.
 */
#include "services/poll/read_plan.h"

#include <fmt/format.h>

#include <string>

#include "services/grouping/builder.h"
#include "services/poll/areas.h"

namespace services {
namespace {

// A block may read along holes of up to this many unused addresses past its
// reach, and spans at most this many addresses from its anchor.
constexpr int64_t kMaxStep = 10;
constexpr int64_t kMaxSpan = 120;

bool isRegisterArea(int64_t area) {
  const ReadArea* a = readArea(area);
  return a && !a->bits;
}

// Needs a non-empty list sorted by offset. The tags share one area and data type, so the first one
// supplies the area and the decoder for all. Tags at 10 and 14, each 2 long, give Start 10 and
// Quantity 14 + 2 - 10 = 6.
ReadBlock closeBlock(std::vector<models::Tag> tags) {
  ReadBlock b;
  b.Area = tags.front().Area;
  b.decoder = findDecoder(tags.front().DataType);
  const int64_t start = tags.front().Offset;
  b.Start = static_cast<uint16_t>(start);
  b.Quantity = static_cast<uint16_t>(tags.back().Offset + tags.back().Length - start);
  b.Tags = std::move(tags);
  return b;
}

// Walks one group (sorted by Offset) into blocks.
void planGroup(const std::vector<models::Tag>& sorted, std::vector<ReadBlock>& out) {
  std::vector<models::Tag> open;
  int64_t anchor = 0, reach = 0;
  for (const auto& tag : sorted) {
    const int64_t end = tag.Offset + tag.Length - 1;
    if (open.empty()) {
      // The anchor is the last address of the first tag, not its start, so the span limit does not
      // count that tag's own length.
      anchor = reach = end;
      open.push_back(tag);
      continue;
    }
    const int64_t step = end - reach;
    // The tag ends inside the range already covered, so it joins without moving reach.
    if (step <= 0) {
      // Tags of length 1 at 0, 5 and 16 give steps of 5 and 11: the first two share a block and 16
      // opens a new one. Without holes, offsets 0 to 119 fit together and 120 starts the next
      // block.
      open.push_back(tag);
    } else if (step > kMaxStep || end - anchor >= kMaxSpan) {
      out.push_back(closeBlock(std::move(open)));
      // open was moved from just above; assign gives it a known content again.
      open.assign(1, tag);
      anchor = reach = end;
    } else {
      open.push_back(tag);
      reach = end;
    }
  }
  if (!open.empty()) out.push_back(closeBlock(std::move(open)));
}

}  // namespace

common::Result<std::vector<ReadBlock>> tagsTrim(const models::Device& device) {
  const auto& tags = device.DeviceConfig.Tags;
  if (tags.empty()) return common::fail("tagsTrim,点表长度为0");
  // Key: data type followed by the area's decimal text ("Int16BE3").
  std::vector<std::pair<std::string, std::vector<models::Tag>>> groups;
  // Groups are kept in a vector so that the blocks follow the order in which each type and area
  // first appears. One block holds one data type because it has a single decoder.
  for (const auto& tag : tags) {
    // Left out without an error here; invalidLengthTags lists the same tags for the caller. If all
    // are left out, the plan is empty but valid.
    if (tag.Length < 0) continue;
    std::string key = tag.DataType + std::to_string(tag.Area);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {std::move(key), {}});
    it->second.push_back(tag);
  }
  std::vector<ReadBlock> blocks;
  for (const auto& [key, group] : groups) planGroup(SortTagByOffset(group), blocks);
  return blocks;
}

// The pointers lead into the device's own tag list and are valid only while that list is
// unchanged.
std::vector<const models::Tag*> invalidLengthTags(const models::Device& device) {
  std::vector<const models::Tag*> out;
  for (const auto& tag : device.DeviceConfig.Tags)
    if (tag.Length < 0) out.push_back(&tag);
  return out;
}

// begin and end count bytes for register areas and bits for coil areas. For bits the returned view
// lies in the caller's buffer and lasts until the next call that reuses it.
common::Result<ByteView> tagBytes(const models::Tag& tag, std::span<const uint8_t> response, int64_t begin, int64_t end,
                                  std::vector<uint8_t>& bits) {
  if (response.empty()) return common::fail("bytes2StringArray转化失败");
  const ReadArea* area = readArea(tag.Area);
  const bool isBits = area && area->bits;
  const int64_t available = static_cast<int64_t>(response.size()) * (isBits ? 8 : 1);
  // A tag that reaches past the block's last tag (a longer explicit length)
  // would read beyond what the unit returned.
  if (begin < 0 || end < begin || end > available)
    return common::fail(fmt::format("数据点{}的数据范围[{},{})超出返回数据长度{}", tag.Tag.ID, begin, end, available));
  // Register bytes are decoded where they lie: no copy per tag and run.
  if (!isBits) return response.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  bits.clear();
  // Bits are packed lowest first, and each becomes a byte of 0 or 1: item 10 is bit 2 of byte 1.
  for (int64_t i = begin; i < end; ++i)
    bits.push_back(static_cast<uint8_t>((response[static_cast<size_t>(i / 8)] >> (i % 8)) & 1));
  return ByteView(bits);
}

// All or nothing: into gains a reading for every tag of the block, or is left as it was.
common::Status readBlock(const ReadBlock& block, std::span<const uint8_t> response, std::vector<TagReading>& into,
                         bool firstOnly) {
  if (response.empty()) return common::fail("数据转换.返回结果为空");
  if (block.Tags.empty()) return common::fail("数据转换.点表数据为空");
  const bool registers = isRegisterArea(block.Area);
  const int64_t first = block.Tags.front().Offset;
  const size_t before = into.size();
  std::vector<uint8_t> bits;  // one buffer for the block's bit tags
  for (const auto& tag : block.Tags) {
    const int64_t d = tag.Offset - first;
    // A register takes two bytes. For a tag at 14 of length 2 in a block starting at 10, d is 4
    // and the range is bytes 8 to 12; in a bit area it would be bits 4 to 6.
    const int64_t begin = registers ? 2 * d : d;
    const int64_t end = registers ? 2 * (d + tag.Length) : d + tag.Length;
    auto raw = tagBytes(tag, response, begin, end, bits);
    // A bit item counts as 8 because tagBytes has widened it to a whole byte; a tag of 2 registers
    // gives 32.
    const int bitNum = static_cast<int>(tag.Length * (registers ? 16 : 8));
    bool first = false;
    auto value = !raw        ? common::Result<entity::Any>(std::unexpected(raw.error()))
                 : firstOnly ? decodeFirstWith(block.decoder, bitNum, *raw, first)
                             : decodeWith(block.decoder, bitNum, *raw);
    if (!value) {
      // Drops this block's earlier tags but keeps what was in the list before the call.
      into.resize(before);
      return std::unexpected(value.error());
    }
    into.push_back({&tag, std::move(*value), first});
  }
  return {};
}

common::Result<std::vector<models::Tag>> resultsConvert(const ReadBlock& block, std::span<const uint8_t> response) {
  std::vector<TagReading> readings;
  readings.reserve(block.Tags.size());
  if (auto read = readBlock(block, response, readings); !read) return std::unexpected(read.error());
  std::vector<models::Tag> out;
  out.reserve(readings.size());
  for (auto& r : readings) {
    out.push_back(*r.Tag);
    out.back().Value = std::move(r.Value);
  }
  return out;
}

models::Device readingRecord(const DeviceReading& reading) {
  models::Device record;
  record.Id = reading.Id;
  record.DeviceConfig.Settings.Model = reading.Model;
  record.DeviceConfig.Tags.reserve(reading.Tags.size());
  // Values are copied, unlike in resultsConvert, so the reading can still be published afterwards.
  for (const auto& r : reading.Tags) {
    record.DeviceConfig.Tags.push_back(*r.Tag);
    record.DeviceConfig.Tags.back().Value = r.Value;
  }
  return record;
}

}  // namespace services
