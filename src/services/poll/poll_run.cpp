// One run of a phone's poll job: every device of the group, block by
// block, one Modbus request each, then one point per device.
#include <asio/co_spawn.hpp>

#include "common/govalue.h"
#include "host/config/config.h"
#include "metrics/metrics.h"
#include "services/client.h"

namespace services {

namespace {

using ReadFn = asio::awaitable<modbus::Reply> (modbus::Client::*)(uint16_t, uint16_t);

// How each readable area is read and named in the texts.
struct AreaRead {
  int64_t area;
  uint8_t function;
  const char* name;    // in the process log
  const char* prefix;  // in the device log
  // Called on the device's client with the block's start address and quantity.
  ReadFn read;
};

constexpr AreaRead kAreas[] = {
    {1, modbus::FuncCodeReadCoils, "可读写线圈状态", "读取失败", &modbus::Client::ReadCoils},
    {2, modbus::FuncCodeReadDiscreteInputs, "只读线圈状态", "ReadDiscreteInputs", &modbus::Client::ReadDiscreteInputs},
    {3, modbus::FuncCodeReadHoldingRegisters, "可读写保持寄存器", "ReadHoldingRegisters",
     &modbus::Client::ReadHoldingRegisters},
    {4, modbus::FuncCodeReadInputRegisters, "只读输入寄存器", "ReadInputRegisters",
     &modbus::Client::ReadInputRegisters},
};

// A run's loggers are made where a record is written: a run that goes
// well writes none, and a logger with the context's fields costs several
// allocations per device and run.
bool debugEnabled() { return logger::Default().enabled(logger::RecordLevel::Debug); }

const AreaRead* areaRead(int64_t area) {
  for (const auto& a : kAreas)
    if (a.area == area) return &a;
  return nullptr;
}

}  // namespace

// phone and group are taken by value so that the coroutine owns them across its suspensions: the
// readings point at tags inside the group's plans. A device that fails is logged and reported, and
// the run goes on with the next one.
asio::awaitable<void> Client::pollRun(std::string phone, std::shared_ptr<const PhoneGroup> group) {
  auto [ctx, cancel] = logger::NewGroupContext(common::Context::background(), driver::Cfg().ServiceID).withCancel();
  metrics::Metrics& figures = metrics::Metrics::get();
  figures.pollRuns.Increment();
  const auto started = std::chrono::steady_clock::now();
  auto conn = connection(phone);
  // The run is already counted at this point, but without a connection it records neither a
  // duration nor an outcome.
  if (!conn) {
    logger::WithContext(ctx).Errorf("定时任务内未找到手机号{}对应的连接！", phone);
    cancel();
    co_return;
  }
  // Runs of one phone never overlap and commands keep their own count, so
  // the unit's counts before and after tell how this run went.
  const std::shared_ptr<UnitStats> stats = unitStats(phone);
  const uint64_t okBefore = stats ? stats->exchangesOk() : 0;
  const uint64_t failedBefore = stats ? stats->exchangesFailed() : 0;
  // Covers a failure that sent no request, such as a device whose plan is an error, which the
  // exchange counts cannot show.
  bool deviceFailed = false;
  for (const PlannedDevice& planned : group->Devices) {
    const models::Device& device = planned.Device;
    const common::Context deviceCtx = logger::NewTDContext(ctx, device.Table, device.Id);
    // The handler carries the unit address, which belongs to the device, while the connection is
    // shared by the whole run.
    auto handler = modbus::NewDeviceHandler(conn, device.DeviceConfig.Settings.Unit);
    if (!driver::Cfg().ServerTrace) handler->Logger = nullptr;
    handler->QuietGuard = driver::Cfg().ServerQuietGuard;
    auto client = modbus::NewClient(handler);
    auto result = co_await readCommand(deviceCtx, *client, planned, stats.get());
    if (!result) {
      deviceFailed = true;
      if (stats) stats->setLastError(result.error().text());
      logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 读取数据点失败:{}", device.Table, device.Id,
                                            result.error().text());
      // The callback captures copies, so it does not depend on the loop's variables still existing
      // when it is called.
      report(phone, [table = device.Table, id = device.Id, text = result.error().text()](driver::App& app) {
        app.LogError(table, id, "设备tag读取失败:" + text);
      });
      continue;
    }
    // Logged before the send, because building the point moves the values out of the reading.
    if (debugEnabled())
      logger::WithContext(deviceCtx).Debugf("设备表:{} 设备:{} 读取数据点结果:{}", device.Table, device.Id,
                                            gofmt::valueV(readingRecord(*result)));
    // A failed send is reported but leaves deviceFailed alone: the outcome describes reading from
    // the unit, not publishing.
    if (auto sent = sendTopicValue(deviceCtx, &*result, phone); !sent) {
      logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", device.Table, device.Id,
                                            sent.error().text());
      report(phone, [table = device.Table, id = device.Id, text = sent.error().text()](driver::App& app) {
        app.LogError(table, id, "读取结果发送消息队列失败:" + text);
      });
    }
  }
  if (stats) {
    const uint64_t ok = stats->exchangesOk() - okBefore;
    const uint64_t failed = stats->exchangesFailed() - failedBefore;
    // With 3 exchanges answered and 1 failed the run is Partial; with 0 and 2 it is Failed. With 4
    // and 0 it is Ok, unless a device failed without an exchange, which makes it Partial. A run
    // with no exchanges at all is Ok only if no device failed.
    const PollOutcome outcome = failed == 0 && !deviceFailed ? PollOutcome::Ok
                                : ok == 0                    ? PollOutcome::Failed
                                                             : PollOutcome::Partial;
    stats->polled(std::chrono::system_clock::now(), outcome);
  }
  figures.pollRunDuration.Observe(std::chrono::steady_clock::now() - started);
  cancel();
}

// Fails only when the device has no plan. A block that cannot be read or decoded is reported and
// skipped, so a successful result may hold fewer tags than the device has, or none. stats may be
// null.
asio::awaitable<common::Result<DeviceReading>> Client::readCommand(const common::Context& ctx, modbus::Client& client,
                                                                   const PlannedDevice& planned, UnitStats* stats) {
  const models::Device& device = planned.Device;
  if (!planned.Plan) co_return std::unexpected(planned.Plan.error());
  const bool debug = debugEnabled();
  const std::string phone = device.DeviceConfig.Settings.Phone;
  DeviceReading result;
  result.Tags.reserve(device.DeviceConfig.Tags.size());
  for (const ReadBlock& block : *planned.Plan) {
    if (debug)
      logger::WithContext(ctx).Debugf("设备表:{},设备:{},读取命令:开始地址:{},长度:{}", device.Table, device.Id,
                                      block.Start, block.Quantity);
    // A block whose area has no entry in kAreas sends no request and adds no tags.
    if (const AreaRead* a = areaRead(block.Area)) {
      // The table entry picks the client method, and its function code goes along with the call so
      // that the exchange is counted under it.
      modbus::Reply reply = co_await counted(a->function, (client.*(a->read))(block.Start, block.Quantity), stats);
      if (debug)
        logger::WithContext(ctx).Debugf(
            "设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={},返回结果:十进制[{}],十六进制[{}]", device.Table,
            device.Id, a->name, a->function, block.Start, block.Quantity, gofmt::bytesV(reply.value),
            gofmt::hexUpper(reply.value));
      if (!reply.ok()) {
        const std::string& text = reply.error->text();
        logger::WithContext(ctx).Errorf("设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={}:{}", device.Table,
                                        device.Id, a->name, a->function, block.Start, block.Quantity, text);
        report(phone,
               [table = device.Table, id = device.Id,
                message = fmt::format("{}:功能码={},偏移地址={},寄存器个数={}:{}", a->prefix, a->function, block.Start,
                                      block.Quantity, text)](driver::App& app) { app.LogError(table, id, message); });
        // The block's tags are simply absent from the result; the remaining blocks are still
        // requested.
        continue;
      }
      // On an error readBlock takes back what it had added for this block, so the tags of earlier
      // blocks stay usable.
      if (auto read = readBlock(block, reply.value, result.Tags); !read) {
        if (stats) stats->setLastError("读取结果转换失败:" + read.error().text());
        report(phone, [table = device.Table, id = device.Id, text = read.error().text()](driver::App& app) {
          app.LogError(table, id, "读取结果转换失败:" + text);
        });
        continue;
      }
    }
    // Skipped by the failure paths above. If every block fails, the reading keeps neither id nor
    // tags, and pointOf turns a reading without tags down.
    result.Id = device.Id;
    result.Model = device.DeviceConfig.Settings.Model;
  }
  co_return result;
}

}  // namespace services
