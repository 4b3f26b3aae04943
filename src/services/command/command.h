#pragma once
// Write commands: a command document from the platform becomes Modbus write
// requests on the unit that serves the device. The request arrives on a
// gRPC thread; every exchange is queued in the unit's session and waited
// for there, so a command and the unit's poll run take turns on the byte
// stream and a silent unit or a long poll never holds the gRPC thread past
// the command's deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "host/contracts.h"
#include "host/entity/platform.h"
#include "modbus/client.h"
#include "models/models.h"
#include "services/session/unit_registry.h"
#include "services/session/unit_session.h"

namespace services {

// Ops of one data type and area at consecutive addresses, written with one
// request (multiple mode) or one request per item (single mode).
struct WriteBlock {
  std::string Area;      // the area of its ops
  int64_t Start = 0;     // the first op's Offset
  int64_t Quantity = 0;  // items covered: last Offset + last Length - Start
  models::Bytes Data;    // the ops' encoded values, in address order
};

// Groups the encoded ops (Length and ValueBytes set) into write blocks: per
// data type and area, by address; an op that starts right after the
// previous one's last item continues its block. Fails with "点表地址重合"
// when an op lies wholly within what the ops before it already cover.
common::Result<std::vector<WriteBlock>> opsTrim(const models::Command& command);

// Encodes every op's value into ValueBytes and Length, then forms the write
// blocks. Nothing is written when this fails, so a command is refused whole
// for a value that cannot be encoded, overlapping ops, or a block that
// would land on other addresses than the ones asked for.
common::Result<std::vector<WriteBlock>> planWrites(models::Command& command);

// The four write functions on one station of a unit, each exchange queued in
// the unit's session and waited for by the calling thread (never an io
// thread) until the deadline, which also bounds the wait in the queue.
class UnitWriter {
 public:
  using Clock = std::chrono::steady_clock;

  UnitWriter(std::shared_ptr<UnitSession> session, uint8_t station,
             Clock::time_point deadline = Clock::time_point::max());

  modbus::Reply WriteSingleCoil(uint16_t address, uint16_t value);
  modbus::Reply WriteMultipleCoils(uint16_t address, uint16_t quantity, modbus::Bytes value);
  modbus::Reply WriteSingleRegister(uint16_t address, uint16_t value);
  modbus::Reply WriteMultipleRegisters(uint16_t address, uint16_t quantity, modbus::Bytes value);

 private:
  modbus::Reply wait(uint8_t function, UnitSession::Exchange exchange);

  std::shared_ptr<UnitSession> session_;
  uint8_t station_;
  Clock::time_point deadline_;
};

// What writing one block returned, and the name its success line carries
// ("registerWriteMultipleRegisters", ...); empty for an area that is not
// written.
struct BlockOutcome {
  std::string Function;
  modbus::Bytes Returned;
};

// Writes one block in single or multiple mode; stops at the first failed
// request (what was written before it stays written).
common::Result<BlockOutcome> writeBlock(UnitWriter& writer, const WriteBlock& block, bool single,
                                        const std::function<void()>& beforeSingleCoils = {});

// Writes one command: encodes and groups its ops, then writes block by
// block, reporting progress to the device log through `app` (may be none)
// and to the process log.
common::Status writeCommand(driver::App* app, const common::Context& ctx, const std::string& tableId,
                            const std::string& deviceId, UnitWriter& writer, models::Command& command);

// Runs every command of the device on the device's unit, in order, within
// the context's deadline; the first failure ends it.
common::Status WriteRun(UnitRegistry& registry, const common::Context& ctx, models::Device& device);

// The device a command names in `config`, with its table's settings and
// its unit's phone resolved; the last match wins, none: an empty record.
models::Device commandDevice(const models::Config& config, const entity::Command& cmd);
// The phone of the unit that serves the device a command names, in the
// configuration in force; empty when no device matches.
std::string commandPhone(const UnitRegistry& registry, const entity::Command& cmd);

// The driver's Run: parses the command document, finds the device in the
// configuration in force (one snapshot for the whole command), puts the
// request's parameters into the ops and runs it.
common::Result<driver::Value> commandRun(UnitRegistry& registry, const common::Context& ctx, driver::App& app,
                                         const entity::Command& command);

}  // namespace services
