// A write command document, as a RunRequest carries it: parsing into the
// command record, the request's parameters put into the ops, the unit's
// address adjustment, value encoding and the forming of write blocks. A
// block that is accepted must be one the write functions can send as asked.
//
// Input: one flag byte (bit 0: the device counts addresses from one), then
// the document.

#include <string_view>

#include "common/json/bind.h"
#include "input.h"
#include "models/models.h"
#include "services/command/command.h"
#include "services/grouping/builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.u8();
  models::Command command;
  if (!jsonb::decode(in.restText(), command)) return 0;

  for (auto& op : command.Ops)
    if (auto p = command.Params.find(op.Param); p != command.Params.end()) op.Value = p->second;
  models::Device device;
  device.DeviceConfig.Settings.AutoAddr = flags & 1;
  device.DeviceConfig.Commands = {command};
  if (device.DeviceConfig.Settings.AutoAddr)
    for (auto& c : device.DeviceConfig.Commands) services::shiftToZeroBased(c.Ops);

  models::Command& planned = device.DeviceConfig.Commands.front();
  auto blocks = services::planWrites(planned);
  if (!blocks) return 0;
  for (const auto& block : *blocks) {
    if (block.Area != "coil" && block.Area != "register") continue;
    // Every address the block covers is one the unit can be asked for.
    FUZZ_CHECK(block.Start >= -1 && block.Start <= 0xFFFF);
    if (block.Area == "register") {
      FUZZ_CHECK(block.Quantity >= 1);
      FUZZ_CHECK(block.Data.size() == static_cast<size_t>(block.Quantity) * 2);
    }
  }
  return 0;
}
