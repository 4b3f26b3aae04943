// A session's poll run: every device of the group, block by block, one
// Modbus request each, each block's values taken into the device's job as
// it is decoded; once a device's values are ready the job goes to the
// publishing module (services/publish). Queued commands and a new
// connection are taken between blocks.
#include "common/govalue.h"
#include "services/poll/areas.h"
#include "services/publish/publisher.h"
#include "services/session/unit_session.h"

namespace services {

namespace {

// A run's loggers are made where a record is written: a run that goes
// well writes none, and a logger with the context's fields costs several
// allocations per device and run.
bool debugEnabled() { return logger::Enabled(logger::RecordLevel::Debug); }

// An io thread's room for one block's readings while they are taken into
// a job: nothing waits between a block's decoding and its taking.
std::vector<TagReading>& blockReadings() {
  thread_local std::vector<TagReading> readings;
  readings.clear();
  return readings;
}

}  // namespace

const std::vector<common::Context>& UnitSession::deviceContexts(const std::shared_ptr<const PhoneGroup>& group) {
  if (contextsOf_ == group) return deviceContexts_;
  deviceContexts_.clear();
  deviceContexts_.reserve(group->Devices.size());
  common::Context table;
  const std::string* tableId = nullptr;
  for (const PlannedDevice& planned : group->Devices) {
    if (!tableId || *tableId != planned.Device.Table) {
      tableId = &planned.Device.Table;
      table = logger::NewTableContext(shared_->serviceContext, *tableId);
    }
    deviceContexts_.push_back(logger::NewTableDataContext(table, planned.Device.Id));
  }
  contextsOf_ = group;
  return deviceContexts_;
}

std::shared_ptr<DevicePoint> UnitSession::freeJob() {
  if (!job_ || job_->handedOn.load(std::memory_order_acquire)) job_ = std::make_shared<DevicePoint>();
  return job_;
}

asio::awaitable<void> UnitSession::pollRun(std::shared_ptr<const PhoneGroup> group) {
  // The contexts carry the log records' fields; nothing waits on them, so
  // one set serves every run of the configuration.
  const std::vector<common::Context>& contexts = deviceContexts(group);
  metrics::Metrics& figures = shared_->figures;
  figures.pollRuns.Increment();
  const auto started = Clock::now();
  // Runs never overlap and commands keep their own count, so the unit's
  // counts before and after tell how this run went.
  const std::shared_ptr<UnitStats> stats = stats_;
  const uint64_t okBefore = stats ? stats->exchangesOk() : 0;
  const uint64_t failedBefore = stats ? stats->exchangesFailed() : 0;
  bool deviceFailed = false;
  for (size_t d = 0; d < group->Devices.size(); ++d) {
    const PlannedDevice& planned = group->Devices[d];
    const common::Context& deviceCtx = contexts[d];
    std::shared_ptr<DevicePoint> job = freeJob();
    const common::Status read = co_await readBlocks(deviceCtx, planned, runReading_, job.get());
    if (!pointOfRead(deviceCtx, group, planned, std::move(job), read, stats.get())) deviceFailed = true;
  }
  if (stats)
    stats->polled(std::chrono::system_clock::now(),
                  pollOutcomeOf(stats->exchangesOk() - okBefore, stats->exchangesFailed() - failedBefore, deviceFailed));
  figures.pollRunDuration.Observe(Clock::now() - started);
}

// What follows a device's read in a run, handed to the publishing module:
// its point, or the read's failure; false when the device could not be
// read. A plain function, like the block's taking: what they hold stays
// out of the run's frame.
bool UnitSession::pointOfRead(const common::Context& deviceCtx, const std::shared_ptr<const PhoneGroup>& group,
                              const PlannedDevice& planned, std::shared_ptr<DevicePoint> job,
                              const common::Status& read, UnitStats* stats) {
  const models::Device& device = planned.Device;
  Publisher& publisher = shared_->publisher;
  const DeviceOfUnit of{deviceCtx, phone_, stats_, device.Table, device.Id};
  if (!read) {
    if (stats) stats->setLastError(read.error().text());
    publisher.readFailed(of, *job, read.error());
    return false;
  }
  if (!runReading_.FirstOnly && debugEnabled())
    logger::WithContext(deviceCtx).Debugf("设备表:{} 设备:{} 读取数据点结果:{}", device.Table, device.Id,
                                          gofmt::valueV(readingRecord(runReading_)));
  publisher.valuesReady(of, group, std::move(job));
  return true;
}

asio::awaitable<common::Status> UnitSession::readDevice(const common::Context& ctx, const PlannedDevice& planned,
                                                        DeviceReading& into) {
  return readBlocks(ctx, planned, into, nullptr);
}

// readCommand: reads every block of the device; fails only when the device
// has no plan. With a `job`, each block's readings are taken into the job's
// values as the block is decoded, and kept in `result` only for the debug
// record; without, they are all kept.
asio::awaitable<common::Status> UnitSession::readBlocks(const common::Context& ctx, const PlannedDevice& planned,
                                                        DeviceReading& result, DevicePoint* job) {
  const models::Device& device = planned.Device;
  result.Tags.clear();
  // Set by the first block read: a run whose every block fails shows no
  // device in its debug record, not the one read before into this room.
  result.Id.clear();
  result.Model.clear();
  if (job) job->begin(planned.Point.get());
  if (!planned.plan()) co_return std::unexpected(planned.plan().error());
  const bool debug = debugEnabled();
  const bool keep = !job || debug;
  modbus::Client& client = clientOf(device.DeviceConfig.Settings.Unit);
  // Without the debug record, which shows whole lists, a list is decoded
  // to the element the point publishes: no list per tag and run.
  result.FirstOnly = !debug;
  if (keep) result.Tags.reserve(planned.Layout->TagCount);
  for (size_t b = 0; b < planned.plan()->size(); ++b) {
    const ReadBlock& block = (*planned.plan())[b];
    if (waitsBetweenExchanges()) co_await betweenExchanges();
    if (debug)
      logger::WithContext(ctx).Debugf("设备表:{},设备:{},读取命令:开始地址:{},长度:{}", device.Table, device.Id,
                                      block.Start, block.Quantity);
    if (const ReadArea* a = readArea(block.Area)) {
      const auto exchangeStart = Clock::now();
      modbus::Reply reply = co_await client.Read(a->function, block.Start, block.Quantity, blockData_);
      if (!takeBlock(ctx, planned, b, *a, reply, Clock::now() - exchangeStart, result, job)) continue;
    }
    result.Id = device.Id;
    result.Model = device.DeviceConfig.Settings.Model;
  }
  if (job) job->valuesReady();
  co_return common::Status{};
}

// A block's answer, taken into the reading (and the job's values); false when
// the block failed. A plain function: what it holds stays out of the poll
// run's coroutine frame, which every unit keeps while its exchange is in
// flight.
bool UnitSession::takeBlock(const common::Context& ctx, const PlannedDevice& planned, size_t b, const ReadArea& a,
                            const modbus::Reply& reply, Clock::duration took, DeviceReading& result,
                            DevicePoint* job) {
  const models::Device& device = planned.Device;
  const ReadBlock& block = (*planned.plan())[b];
  UnitStats* stats = stats_.get();
  countExchange(shared_->figures, a.function, reply, took, stats);
  const modbus::Bytes& data = reply.ok() ? blockData_ : reply.value;
  const bool debug = !result.FirstOnly;  // as the run decided when it began
  if (debug)
    logger::WithContext(ctx).Debugf(
        "设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={},返回结果:十进制[{}],十六进制[{}]", device.Table,
        device.Id, a.name, a.function, block.Start, block.Quantity, gofmt::bytesV(data), gofmt::hexUpper(data));
  if (!reply.ok()) {
    const std::string& text = reply.error->text();
    logger::WithContext(ctx).Errorf("设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={}:{}", device.Table,
                                    device.Id, a.name, a.function, block.Start, block.Quantity, text);
    deviceLine(job, device, fmt::format("{}:功能码={},偏移地址={},寄存器个数={}:{}", a.prefix, a.function, block.Start,
                                        block.Quantity, text));
    return false;
  }
  const bool keep = !job || debug;
  std::vector<TagReading>& readings = keep ? result.Tags : blockReadings();
  const size_t before = readings.size();
  if (auto read = readBlock(block, data, readings, result.FirstOnly); !read) {
    if (stats) stats->setLastError("读取结果转换失败:" + read.error().text());
    deviceLine(job, device, "读取结果转换失败:" + read.error().text());
    return false;
  }
  if (job && job->takesReadings()) {
    uint32_t place = planned.Layout->BlockPlaces[b];
    for (size_t k = before; k < readings.size(); ++k, ++place)
      job->take(readings[k], place, planned.Layout->WholeAt[place]);
  }
  return true;
}

// A failed block's line: kept in the run's job, to leave with the device's
// point; reported at once when there is no job (a command's read).
void UnitSession::deviceLine(DevicePoint* job, const models::Device& device, std::string text) {
  if (job) return job->addLine(device.Table, std::move(text));
  shared_->publisher.line(phone_, stats_, device.Table, device.Id, std::move(text));
}

}  // namespace services
