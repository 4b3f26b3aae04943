// A session's poll run: every device of the group, block by block, one
// Modbus request each, then one point per device. Queued commands and a new
// connection are taken between blocks.
#include "common/govalue.h"
#include "services/poll/areas.h"
#include "services/poll/publish.h"
#include "services/session/unit_log_tap.h"
#include "services/session/unit_session.h"

namespace services {

namespace {

// A run's loggers are made where a record is written: a run that goes
// well writes none, and a logger with the context's fields costs several
// allocations per device and run.
bool debugEnabled() { return logger::Default().enabled(logger::RecordLevel::Debug); }

// The reports of one point's publication.
void reportWritten(driver::App& app, const common::Context& ctx, const entity::Point& point,
                   const common::Status& written) {
  const std::string& table = point.Table;
  const std::string& id = point.ID;
  if (!written) {
    const std::string& text = written.error().text();
    app.LogError(table, id, fmt::format("数据:{}存入时序库错误:{}", gofmt::plusV(point), text));
    // What the poll run records for a failed publication, now that it is
    // known; under the polled device's table, which the point leaves empty.
    const std::string deviceTable = logger::FromTableContext(ctx);
    logger::WithContext(ctx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", deviceTable, id, text);
    app.LogError(deviceTable, id, "读取结果发送消息队列失败:" + text);
    return;
  }
  app.LogInfo(table, id, fmt::format("读取并发送消息成功:files={}", gofmt::plusV(point)));
}

}  // namespace

asio::awaitable<void> UnitSession::pollRun(std::shared_ptr<const PhoneGroup> group) {
  auto [ctx, cancel] = logger::NewGroupContext(common::Context::background(), shared_->serviceId).withCancel();
  metrics::Metrics& figures = shared_->figures;
  figures.pollRuns.Increment();
  const auto started = Clock::now();
  // Runs never overlap and commands keep their own count, so the unit's
  // counts before and after tell how this run went.
  const std::shared_ptr<UnitStats> stats = stats_;
  const uint64_t okBefore = stats ? stats->exchangesOk() : 0;
  const uint64_t failedBefore = stats ? stats->exchangesFailed() : 0;
  bool deviceFailed = false;
  for (const PlannedDevice& planned : group->Devices) {
    const models::Device& device = planned.Device;
    const common::Context deviceCtx = logger::NewTDContext(ctx, device.Table, device.Id);
    auto result = co_await readDevice(deviceCtx, planned);
    if (!result) {
      deviceFailed = true;
      if (stats) stats->setLastError(result.error().text());
      logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 读取数据点失败:{}", device.Table, device.Id,
                                            result.error().text());
      report([table = device.Table, id = device.Id, text = result.error().text()](driver::App& app) {
        app.LogError(table, id, "设备tag读取失败:" + text);
      });
      continue;
    }
    if (debugEnabled())
      logger::WithContext(deviceCtx).Debugf("设备表:{} 设备:{} 读取数据点结果:{}", device.Table, device.Id,
                                            gofmt::valueV(readingRecord(*result)));
    if (auto sent = sendPoint(deviceCtx, *result); !sent) {
      logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", device.Table, device.Id,
                                            sent.error().text());
      report([table = device.Table, id = device.Id, text = sent.error().text()](driver::App& app) {
        app.LogError(table, id, "读取结果发送消息队列失败:" + text);
      });
    }
  }
  if (stats) {
    const uint64_t ok = stats->exchangesOk() - okBefore;
    const uint64_t failed = stats->exchangesFailed() - failedBefore;
    const PollOutcome outcome = failed == 0 && !deviceFailed ? PollOutcome::Ok
                                : ok == 0                    ? PollOutcome::Failed
                                                             : PollOutcome::Partial;
    stats->polled(std::chrono::system_clock::now(), outcome);
  }
  figures.pollRunDuration.Observe(Clock::now() - started);
  cancel();
}

// readCommand: reads every block of the device; fails only when the device
// has no plan.
asio::awaitable<common::Result<DeviceReading>> UnitSession::readDevice(const common::Context& ctx,
                                                                       const PlannedDevice& planned) {
  const models::Device& device = planned.Device;
  if (!planned.Plan) co_return std::unexpected(planned.Plan.error());
  const bool debug = debugEnabled();
  modbus::Client& client = clientOf(device.DeviceConfig.Settings.Unit);
  DeviceReading result;
  result.Tags.reserve(device.DeviceConfig.Tags.size());
  for (const ReadBlock& block : *planned.Plan) {
    co_await betweenExchanges();
    if (debug)
      logger::WithContext(ctx).Debugf("设备表:{},设备:{},读取命令:开始地址:{},长度:{}", device.Table, device.Id,
                                      block.Start, block.Quantity);
    if (const ReadArea* a = readArea(block.Area)) {
      UnitStats* stats = stats_.get();
      modbus::Reply reply =
          co_await counted(shared_->figures, a->function, (client.*(a->read))(block.Start, block.Quantity), stats);
      if (debug)
        logger::WithContext(ctx).Debugf(
            "设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={},返回结果:十进制[{}],十六进制[{}]", device.Table,
            device.Id, a->name, a->function, block.Start, block.Quantity, gofmt::bytesV(reply.value),
            gofmt::hexUpper(reply.value));
      if (!reply.ok()) {
        const std::string& text = reply.error->text();
        logger::WithContext(ctx).Errorf("设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={}:{}", device.Table,
                                        device.Id, a->name, a->function, block.Start, block.Quantity, text);
        report([table = device.Table, id = device.Id,
                message = fmt::format("{}:功能码={},偏移地址={},寄存器个数={}:{}", a->prefix, a->function, block.Start,
                                      block.Quantity, text)](driver::App& app) { app.LogError(table, id, message); });
        continue;
      }
      if (auto read = readBlock(block, reply.value, result.Tags); !read) {
        if (stats) stats->setLastError("读取结果转换失败:" + read.error().text());
        report([table = device.Table, id = device.Id, text = read.error().text()](driver::App& app) {
          app.LogError(table, id, "读取结果转换失败:" + text);
        });
        continue;
      }
    }
    result.Id = device.Id;
    result.Model = device.DeviceConfig.Settings.Model;
  }
  co_return result;
}

// sendTopicValue: the point is built on the io thread; writing it (which
// waits for the broker) and the reports of its outcome happen on the
// publishing side.
common::Status UnitSession::sendPoint(const common::Context& ctx, DeviceReading& reading) {
  auto built = pointOf(reading, [this, &reading](std::string message) {
    report([id = reading.Id, message = std::move(message)](driver::App& app) { app.LogError("", id, message); });
  });
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<entity::Point> point = std::move(*built);
  std::shared_ptr<UnitStats> unit = stats_;
  if (unit) unit->setLastPoint(point);
  // The point is written without waiting for the broker; its outcome comes
  // back on the connector's thread and is reported from the unit's lane,
  // so the connector's thread does no formatting.
  // The shared state outlives the publishing side's work: it owns it.
  report([shared = shared_.get(), ctx, point, phone = phone_, unit](driver::App& app) {
    // The outcome is reported to the real App; the tap given to this call
    // lives only as long as the call.
    driver::App* real = shared->app.load();
    if (!real) return;
    app.WritePointsAsync(ctx, *point, [shared, real, ctx, point, phone, unit](common::Status written) {
      shared->reporter.post(phone, [real, ctx, point, unit, written = std::move(written)] {
        if (!unit) return reportWritten(*real, ctx, *point, written);
        UnitLogTap tap(*real, *unit);
        reportWritten(tap, ctx, *point, written);
      });
    });
  });
  return {};
}

}  // namespace services
