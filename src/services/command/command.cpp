#include "services/command/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/govalue.h"
#include "common/json/bind.h"
#include "logger/logger.h"
#include "services/codec/encode.h"
#include "services/grouping/builder.h"
#include "services/poll/areas.h"
#include "services/session/unit_stats.h"

namespace services {

namespace {

constexpr int64_t kLastAddress = 0xFFFF;

// Going through the unsigned type makes the cut well defined for negatives: -1 becomes 65535.
uint16_t low16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFF); }

// An address is sent as its low 16 bits. Anything outside -1 ... 65535
// would be cut and land on another item than the one asked for, as would a
// block running past 65535. -1 is the address 0 of a unit that counts from
// one, lowered by one, and goes out as 65535.
common::Status checkAddresses(const WriteBlock& block) {
  // Other areas pass unchecked because writeBlock sends nothing for them.
  if (block.Area != kCoilArea && block.Area != kRegisterArea) return {};
  const bool startOk = block.Start >= -1 && block.Start <= kLastAddress;
  // The end is counted from the address as sent. Start 65530 with 6 items ends at 65535 and
  // passes, with 7 it fails; start -1 goes out as 65535 and so leaves room for one item only.
  const bool endOk = block.Quantity <= 0 || low16(block.Start) + block.Quantity - 1 <= kLastAddress;
  if (startOk && endOk) return {};
  return common::fail(fmt::format("写入地址超出范围:开始地址:{},长度:{}", block.Start, block.Quantity));
}

// A register holds two bytes. A block whose bytes do not fill its registers
// exactly (a one-byte type, an odd-length text) would lose bytes or write
// nothing while reporting success: refused instead.
common::Status checkRegisterBytes(const WriteBlock& block) {
  // Three bytes of text give a Length of 3 / 2 = 1, so 3 bytes stand against 2 and the block is
  // refused. A single byte gives Quantity 0, which the first test catches.
  if (block.Area != kRegisterArea ||
      (block.Quantity > 0 && block.Data.size() == static_cast<size_t>(block.Quantity) * 2))
    return {};
  return common::fail(fmt::format("写入值字节数与寄存器数不符:开始地址:{},长度:{},值:{}", block.Start, block.Quantity,
                                  gofmt::plusV(block.Data)));
}

// One coil state per bit, lowest address in the lowest bit of the first byte.
modbus::Bytes packCoils(const models::Bytes& states) {
  // The size is rounded up, so 10 states take 2 bytes and the unused high bits stay 0. The states
  // 1, 0, 1 pack to 0x05.
  modbus::Bytes packed((states.size() + 7) / 8, 0);
  for (size_t i = 0; i < states.size(); ++i)
    if (states[i] != 0) packed[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return packed;
}

// Dereferences the reply's error, so call it only once ok() has returned false.
common::Status failed(const modbus::Reply& reply) { return common::fail(*reply.error); }

void report(driver::App* app, const std::string& table, const std::string& device, const std::string& message) {
  if (app) app->LogInfo(table, device, message);
}

}  // namespace

common::Result<std::vector<WriteBlock>> opsTrim(const models::Command& command) {
  // Lists per data type and area, in the order the keys first appear.
  std::vector<std::vector<const models::Op*>> lists;
  // Maps a key to its index in lists. Walking the map itself would give the blocks in key order,
  // not in the order of the command.
  std::map<std::pair<std::string, std::string>, size_t> at;
  for (const auto& op : command.Ops) {
    // lists.size() is taken before the new list is appended, so it is the index that list will
    // get.
    auto [it, fresh] = at.try_emplace({op.DataType, op.Area}, lists.size());
    if (fresh) lists.emplace_back();
    lists[it->second].push_back(&op);
  }

  std::vector<WriteBlock> blocks;
  for (auto& ops : lists) {
    // Only the pointers are sorted; command.Ops keeps its order, from which writeCommand later
    // takes the first op. Ops with equal offsets stay in the order given.
    std::stable_sort(ops.begin(), ops.end(),
                     [](const models::Op* a, const models::Op* b) { return a->Offset < b->Offset; });
    int64_t lastOffset = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      const models::Op& op = *ops[i];
      const int64_t last = op.Offset + op.Length - 1;
      // After an op covering items 10 and 11, an op at 11 with Length 1 ends at 11 as well and is
      // refused. lastOffset means nothing for the first op of a list, hence the test on i.
      if (i > 0 && last <= lastOffset) return common::fail("点表地址重合");
      // After last item 11, an op at 12 continues the block and one at 13 opens a new one. The
      // first op of a list opens one in any case, so blocks.back() below exists and belongs to the
      // same type and area.
      if (i == 0 || op.Offset - lastOffset != 1) {
        blocks.push_back(WriteBlock{op.Area, op.Offset, 0, {}});
      }
      WriteBlock& block = blocks.back();
      block.Data.insert(block.Data.end(), op.ValueBytes.begin(), op.ValueBytes.end());
      // Recomputed from the block's start, not summed up: start 10 and an op at 12 with Length 2
      // give 4.
      block.Quantity = op.Offset + op.Length - block.Start;
      lastOffset = last;
    }
  }
  return blocks;
}

common::Result<std::vector<WriteBlock>> planWrites(models::Command& command) {
  // writeCommand takes the first op after planning and relies on this refusal of an empty list.
  if (command.Ops.empty()) return common::fail("modbus：写入命令数组为空" + gofmt::plusV(command));
  for (auto& op : command.Ops) {
    auto bytes = writeTypeConvertFromString(op.DataType, op.Value);
    if (!bytes) return std::unexpected(bytes.error());
    op.ValueBytes = std::move(*bytes);
    const auto n = static_cast<int64_t>(op.ValueBytes.size());
    // Length counts items: a register item is two bytes, a coil item one. A 4-byte float thus
    // covers 2 registers. opsTrim needs this set for all the ops before it runs.
    op.Length = op.Area == kRegisterArea ? n / 2 : n;
  }
  auto blocks = opsTrim(command);
  if (!blocks) return blocks;
  // The blocks are all checked before any is handed back, so a bad last block also keeps the first
  // from being written.
  for (const auto& block : *blocks) {
    if (auto ok = checkAddresses(block); !ok) return std::unexpected(ok.error());
    if (auto ok = checkRegisterBytes(block); !ok) return std::unexpected(ok.error());
  }
  return blocks;
}

// The deadline is a point in time, not an allowance per request: writes made through one writer
// share whatever time is left.
UnitWriter::UnitWriter(std::shared_ptr<UnitSession> session, uint8_t station, Clock::time_point deadline)
    : session_(std::move(session)), station_(station), deadline_(deadline) {}

// Each write is one exchange in the process figures, counted as the
// command's thread sees it (the wait in the unit's queue included).
modbus::Reply UnitWriter::wait(uint8_t function, UnitSession::Exchange exchange) {
  const auto start = Clock::now();
  modbus::Reply reply = session_->command(station_, std::move(exchange), deadline_);
  countExchange(session_->figures(), function, reply, Clock::now() - start);
  return reply;
}

modbus::Reply UnitWriter::WriteSingleCoil(uint16_t address, uint16_t value) {
  return wait(modbus::FuncCodeWriteSingleCoil, [=](modbus::Client& c) { return c.WriteSingleCoil(address, value); });
}
modbus::Reply UnitWriter::WriteMultipleCoils(uint16_t address, uint16_t quantity, modbus::Bytes value) {
  // The exchange is handed to the session's queue, so it owns its bytes and does not refer to the
  // caller's variables.
  return wait(modbus::FuncCodeWriteMultipleCoils, [=, value = std::move(value)](modbus::Client& c) {
    return c.WriteMultipleCoils(address, quantity, value);
  });
}
modbus::Reply UnitWriter::WriteSingleRegister(uint16_t address, uint16_t value) {
  return wait(modbus::FuncCodeWriteSingleRegister,
              [=](modbus::Client& c) { return c.WriteSingleRegister(address, value); });
}
modbus::Reply UnitWriter::WriteMultipleRegisters(uint16_t address, uint16_t quantity, modbus::Bytes value) {
  return wait(modbus::FuncCodeWriteMultipleRegisters, [=, value = std::move(value)](modbus::Client& c) {
    return c.WriteMultipleRegisters(address, quantity, value);
  });
}

common::Result<BlockOutcome> writeBlock(UnitWriter& writer, const WriteBlock& block, bool single,
                                        const std::function<void()>& beforeSingleCoils) {
  const uint16_t start = low16(block.Start);
  BlockOutcome out;
  if (block.Area == kCoilArea) {
    if (single) {
      if (beforeSingleCoils) beforeSingleCoils();
      // One request per coil, ON for a non-zero byte.
      for (size_t i = 0; i < block.Data.size(); ++i) {
        // Modbus defines 0xFF00 as ON and 0x0000 as OFF for this function.
        auto r = writer.WriteSingleCoil(static_cast<uint16_t>(start + i), block.Data[i] != 0 ? 0xFF00 : 0x0000);
        if (!r.ok()) return std::unexpected(failed(r).error());
        // The replies are joined in address order for the success line. If a later request fails,
        // they are dropped and only the error is returned.
        out.Returned.insert(out.Returned.end(), r.value.begin(), r.value.end());
      }
      out.Function = "coilWriteSingleCoil";
      return out;
    }
    // A single coil goes out with its byte as given; more coils are packed
    // one bit each, as the request carries them.
    modbus::Bytes value = block.Data.size() == 1 ? modbus::Bytes(block.Data) : packCoils(block.Data);
    auto r = writer.WriteMultipleCoils(start, low16(block.Quantity), std::move(value));
    if (!r.ok()) return std::unexpected(failed(r).error());
    out.Returned = std::move(r.value);
    out.Function = "coilWriteMultipleCoils";
    return out;
  }
  if (block.Area == kRegisterArea) {
    if (single) {
      // Bounded by the item count and by the bytes present, so the low byte at 2k + 1 is always
      // inside Data.
      for (int64_t k = 0; k < block.Quantity && static_cast<size_t>(2 * k + 1) < block.Data.size(); ++k) {
        // The high byte comes first: 12 34 is sent as 0x1234, which keeps the order the encoder
        // produced.
        const auto value = static_cast<uint16_t>(block.Data[2 * k] << 8 | block.Data[2 * k + 1]);
        auto r = writer.WriteSingleRegister(static_cast<uint16_t>(start + k), value);
        if (!r.ok()) return std::unexpected(failed(r).error());
        out.Returned.insert(out.Returned.end(), r.value.begin(), r.value.end());
      }
      out.Function = "registerWriteSingleRegister";
      return out;
    }
    // The encoded bytes already stand in register order and go out unchanged.
    auto r = writer.WriteMultipleRegisters(start, low16(block.Quantity), block.Data);
    if (!r.ok()) return std::unexpected(failed(r).error());
    out.Returned = std::move(r.value);
    out.Function = "registerWriteMultipleRegisters";
    return out;
  }
  return out;  // no other area is written
}

common::Status writeCommand(driver::App* app, const common::Context& ctx, const std::string& tableId,
                            const std::string& deviceId, UnitWriter& writer, models::Command& command) {
  const logger::Logger log = logger::WithContext(ctx);
  // Planning comes before the first request, so a command that cannot be planned writes nothing.
  auto blocks = planWrites(command);
  if (!blocks) return std::unexpected(blocks.error());
  // The first op as listed decides the mode of the whole command.
  const bool single = command.Ops.front().Single;
  for (const auto& block : *blocks) {
    const std::string data = gofmt::plusV(block.Data);
    report(app, tableId, deviceId,
           fmt::format("写入命令:开始地址:{},长度:{},值:{}", block.Start, block.Quantity, data));
    log.Debugf("设备表:{},设备:{},写入命令:开始地址:{},长度:{},值:{}", tableId, deviceId, block.Start, block.Quantity,
               data);
    // The callback runs only for coils in single mode, before their first request. It captures by
    // reference, which holds because writeBlock calls it before returning and does not keep it.
    auto written = writeBlock(writer, block, single, [&] {
      log.Debugf("设备表:{},设备:{},WriteSingleCoil写入命令:开始地址:{},长度:{},值:{}", tableId, deviceId, block.Start,
                 block.Quantity, data);
    });
    if (!written) return std::unexpected(written.error());
    // An empty name means that nothing was sent for this area, so no success is reported.
    if (written->Function.empty()) continue;
    const std::string done = written->Function + "写入指令成功:" + gofmt::plusV(written->Returned);
    report(app, tableId, deviceId, done);
    log.Debugf("{}", done);
  }
  return {};
}

common::Status WriteRun(UnitRegistry& registry, const common::Context& ctx, models::Device& device) {
  const logger::Logger log = logger::WithContext(ctx);
  driver::App* app = registry.Dg();
  const std::string& table = device.Table;
  const std::string& id = device.Id;

  const std::string begin = "指令自动化处理开始:" + gofmt::plusV(device.DeviceConfig.Commands);
  report(app, table, id, begin);
  log.Debugf("{}", begin);
  // This has to come before planning, so that blocks and address checks work on the shifted
  // offsets. The log lines before and after show the commands on either side of the step.
  if (device.DeviceConfig.Settings.AutoAddr)
    for (auto& command : device.DeviceConfig.Commands) shiftToZeroBased(command.Ops);
  const std::string end = "指令自动化处理结束:" + gofmt::plusV(device.DeviceConfig.Commands);
  report(app, table, id, end);
  log.Debugf("{}", end);

  const std::string& phone = device.DeviceConfig.Settings.Phone;
  auto session = registry.session(phone);
  if (!session) return common::fail(fmt::format("写入指令时未找到手机号{}对应的连接！", phone));

  // One writer serves all the commands, so they share one deadline. A context without a deadline
  // leaves the waits unbounded.
  UnitWriter writer(std::move(session), device.DeviceConfig.Settings.Unit,
                    ctx.deadline().value_or(UnitWriter::Clock::time_point::max()));
  for (auto& command : device.DeviceConfig.Commands)
    if (auto written = writeCommand(app, ctx, table, id, writer, command); !written) return written;
  return {};
}

models::Device commandDevice(const models::Config& config, const entity::Command& cmd) {
  models::Device device;
  for (const auto& table : config.Tables) {
    if (table.Id != cmd.Table) continue;
    for (const auto& d : table.Devices) {
      if (d.Id != cmd.Id) continue;
      device = d;
      // The unit that polls the device, as the device groups resolve it.
      resolveUnit(device, table, config);
    }
  }
  return device;
}

std::string commandPhone(const UnitRegistry& registry, const entity::Command& cmd) {
  return commandDevice(*registry.snapshot()->Document, cmd).DeviceConfig.Settings.Phone;
}

common::Result<driver::Value> commandRun(UnitRegistry& registry, const common::Context& ctx, driver::App& app,
                                         const entity::Command& cmd) {
  const logger::Logger log = logger::WithContext(ctx);
  if (log.enabled(logger::RecordLevel::Debug)) log.Debugf("指令: {}", gofmt::plusV(cmd));

  models::Command command;
  const std::string_view text(reinterpret_cast<const char*>(cmd.Command.data()), cmd.Command.size());
  if (auto parsed = jsonb::decode(text, command); !parsed) return std::unexpected(parsed.error());

  // One configuration for the whole command, even if a start request
  // replaces it meanwhile.
  const std::shared_ptr<const ConfigSnapshot> snapshot = registry.snapshot();
  models::Device device = commandDevice(*snapshot->Document, cmd);

  for (auto& op : command.Ops)
    if (auto p = command.Params.find(op.Param); p != command.Params.end()) op.Value = p->second;
  device.DeviceConfig.Commands = {std::move(command)};

  const common::Context deviceCtx = logger::NewTDContext(ctx, device.Table, device.Id);
  if (auto done = WriteRun(registry, deviceCtx, device); !done) {
    const std::string& reason = done.error().text();
    app.LogError(device.Table, device.Id, "指令执行失败:" + reason);
    logger::WithContext(logger::NewErrorContext(deviceCtx, done.error()))
        .Errorf("设备表:{},设备:{},指令执行失败:{}", device.Table, device.Id, reason);
    return std::unexpected(done.error());
  }
  return driver::Value();
}

}  // namespace services
