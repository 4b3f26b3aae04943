// A start document from the driver manager, all the way to what a poll run
// does with it: parsing, the device table builder, the configuration
// snapshot with its read plans, and the cutting of block answers into tag
// values. The answers are made up from the document's own bytes, once in
// the size the block asks for and once cut short.

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "input.h"
#include "models/models.h"
#include "services/grouping/builder.h"
#include "services/publish/published_value.h"
#include "services/poll/read_plan.h"
#include "services/session/snapshot.h"

namespace {

// The data of a unit's answer carries at most 255 bytes after its count.
constexpr size_t kMaxData = 255;

std::vector<uint8_t> answerFor(const services::ReadBlock& block, std::span<const uint8_t> fill) {
  const bool bits = block.Area == 1 || block.Area == 2;
  const size_t want = bits ? (block.Quantity + 7u) / 8u : block.Quantity * 2u;
  std::vector<uint8_t> out(std::min(want, kMaxData));
  for (size_t i = 0; i < out.size(); ++i) out[i] = fill.empty() ? static_cast<uint8_t>(i) : fill[i % fill.size()];
  return out;
}

void pollOnce(const services::ReadBlock& block, std::span<const uint8_t> fill) {
  std::vector<uint8_t> answer = answerFor(block, fill);
  for (int cut = 0; cut < 2; ++cut) {
    auto tags = services::resultsConvert(block, answer);
    if (tags) {
      FUZZ_CHECK(tags->size() == block.Tags.size());
      for (const auto& t : *tags) (void)services::publishedWhole(t.DataType);
    }
    answer.resize(answer.size() / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = std::make_shared<models::Config>();
  if (!models::Parse(text, *config)) return 0;

  services::DeviceGroups groups;
  services::Models2Devices(*config, groups);
  for (const auto& [phone, devices] : groups)
    for (const auto& d : devices) (void)services::invalidLengthTags(d);
  auto snap = services::buildSnapshot(1, config, groups);
  FUZZ_CHECK(snap->Groups.size() == groups.size());
  for (const auto& [phone, group] : snap->Groups) {
    FUZZ_CHECK(!phone.empty());
    FUZZ_CHECK(group->period().count() >= 1);
    for (const auto& pd : group->Devices) {
      if (!pd.plan()) continue;
      for (const auto& block : *pd.plan()) {
        FUZZ_CHECK(!block.Tags.empty());
        pollOnce(block, std::span<const uint8_t>(data, size));
      }
    }
  }
  return 0;
}
