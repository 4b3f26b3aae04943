// A session's poll run: every device of the group, block by block, one
// Modbus request each, then one point per device. Queued commands and a new
// connection are taken between blocks.
#include <atomic>
#include <optional>

#include "common/govalue.h"
#include "common/json/bind.h"
#include "services/poll/areas.h"
#include "services/session/unit_log_tap.h"
#include "services/session/unit_session.h"

namespace services {

// An error line of the device's log: the table it is filed under (a failed
// block's is the device's table, a left-out tag's is empty) and its text.
struct DeviceLine {
  std::string table;
  std::string text;
};

// One device's point on its way: the readings its values view, kept until
// the success line is written, and where its reports go. The session reads
// its next device into the same job once the last report is done with it
// (`handedOn` false again): its vectors keep their room from one device
// and run to the next.
struct PlannedWrite {
  std::shared_ptr<const PhoneGroup> group;  // keeps the compiled point
  const driver::PointPlan* plan = nullptr;
  // Id and Model of the device read; the readings themselves only while
  // the debug record, which shows them whole, is written.
  DeviceReading reading;
  std::vector<driver::PointValue> values;
  size_t readingCount = 0;
  // The texts and bytes that values view, copied as each block is read:
  // the block's readings do not outlive its decoding.
  std::string texts;
  struct TextAt {
    uint32_t place;
    uint32_t offset;
    uint32_t size;
  };
  std::vector<TextAt> textsAt;
  // The device's error lines of this run, in the order they came: failed
  // blocks, then the tags the point leaves out. They leave with the point,
  // before it, in the same hand-over (rare; none on a run that goes well).
  std::vector<DeviceLine> lines;
  int64_t unixMs = 0;

  SessionShared* shared = nullptr;  // outlives the publishing side's work: it owns it
  driver::App* app = nullptr;       // the App the point was written through
  common::Context ctx;
  std::string phone;
  std::shared_ptr<UnitStats> unit;
  // Set while the point is on its way; cleared (release) as the last thing
  // its reports do, so that the session's acquire sees everything they did.
  std::atomic<bool> handedOn{false};
};

namespace {

// A run's loggers are made where a record is written: a run that goes
// well writes none, and a logger with the context's fields costs several
// allocations per device and run.
bool debugEnabled() { return logger::Enabled(logger::RecordLevel::Debug); }

// What a failed publication reports, once known: the point's text and the
// poll run's own line, under the polled device's table (the point leaves
// its table empty).
void reportPublishFailure(driver::App& app, const common::Context& ctx, const std::string& table, const std::string& id,
                          const std::string& pointText, const std::string& error) {
  app.LogError(table, id, fmt::format("数据:{}存入时序库错误:{}", pointText, error));
  const std::string deviceTable = logger::FromTableContext(ctx);
  logger::WithContext(ctx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", deviceTable, id, error);
  app.LogError(deviceTable, id, "读取结果发送消息队列失败:" + error);
}

// Each writing thread's own room for the texts of a write: a publishing
// lane, an io thread, the queue connector's network thread.
driver::PointScratch& threadScratch() {
  thread_local driver::PointScratch scratch;
  return scratch;
}

// The same reports for a compiled point, its texts written from the plan.
void reportPlannedWrite(driver::App& app, const common::Context& ctx, const PlannedWrite& job,
                        const common::Status& written) {
  driver::PointScratch& scratch = threadScratch();
  if (!written) {
    scratch.line.clear();
    job.plan->appendPointText(scratch.line, job.values, job.unixMs);
    return reportPublishFailure(app, ctx, "", job.plan->deviceId(), scratch.line, written.error().text());
  }
  job.plan->writeSuccessJson(job.values, job.unixMs, scratch);
  app.LogInfoJson("", job.plan->deviceId(), scratch.line);
}

// The reports of a handed-on point; the job is free for the session after.
void reportOutcome(PlannedWrite& job, const common::Status& written) {
  if (!job.unit) {
    reportPlannedWrite(*job.app, job.ctx, job, written);
  } else {
    UnitLogTap tap(*job.app, *job.unit);
    reportPlannedWrite(tap, job.ctx, job, written);
  }
  job.handedOn.store(false, std::memory_order_release);
}

// The value a reading publishes: the decoded value when its type publishes
// it `whole`, else the first element of its list; none when the point
// leaves it out (no first element, or a kind the point cannot carry, which
// no data type decodes to).
std::optional<driver::PointValue> publishedValue(const TagReading& r, bool whole) {
  if (whole || r.First) return driver::PointValue::view(r.Value);
  if (const auto* list = r.Value.get<entity::List>(); list && !list->empty())
    return driver::PointValue::view(list->front());
  if (const auto* bytes = r.Value.get<entity::Bytes>(); bytes && !bytes->empty())
    return driver::PointValue::ofUint(bytes->front());
  return std::nullopt;
}

// The device-log text of a reading the point leaves out.
std::string leftOutText(const TagReading& r) {
  if (r.Value.get<entity::List>() || r.Value.get<entity::Bytes>()) return "Tag值数组长度为0:[]";
  models::Tag tag = *r.Tag;
  tag.Value = r.Value;
  return fmt::format("Tag:{},值转换失败", gofmt::plusV(tag));
}

// Takes a reading's value into the job at its place in the point.
void takeReading(PlannedWrite& job, const TagReading& r, uint32_t place, bool whole) {
  ++job.readingCount;
  std::optional<driver::PointValue> value = publishedValue(r, whole);
  if (!value) return job.lines.push_back({"", leftOutText(r)});
  using Kind = driver::PointValue::Kind;
  if (value->kind == Kind::Text || value->kind == Kind::Bytes) {
    job.textsAt.push_back({place, static_cast<uint32_t>(job.texts.size()), static_cast<uint32_t>(value->text.size())});
    job.texts.append(value->text);
  }
  job.values[place] = *value;
}

// Points the text values at the job's copies, which no longer move.
void viewTexts(PlannedWrite& job) {
  for (const auto& at : job.textsAt) job.values[at.place].text = std::string_view(job.texts).substr(at.offset, at.size);
}

// An io thread's room for one block's readings while they are taken into
// a job: nothing waits between a block's decoding and its taking.
std::vector<TagReading>& blockReadings() {
  thread_local std::vector<TagReading> readings;
  readings.clear();
  return readings;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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

std::shared_ptr<PlannedWrite> UnitSession::freeJob() {
  if (!job_ || job_->handedOn.load(std::memory_order_acquire)) job_ = std::make_shared<PlannedWrite>();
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
    std::shared_ptr<PlannedWrite> job = freeJob();
    const common::Status read = co_await readBlocks(deviceCtx, planned, job->reading, job.get());
    if (!pointOfRead(deviceCtx, group, planned, std::move(job), read, stats.get())) deviceFailed = true;
  }
  if (stats)
    stats->polled(std::chrono::system_clock::now(),
                  pollOutcomeOf(stats->exchangesOk() - okBefore, stats->exchangesFailed() - failedBefore, deviceFailed));
  figures.pollRunDuration.Observe(Clock::now() - started);
}

// What follows a device's read in a run: its point, or the read's failure
// reported; false when the device could not be read. A plain function, like
// the block's taking: what they hold stays out of the run's frame.
bool UnitSession::pointOfRead(const common::Context& deviceCtx, const std::shared_ptr<const PhoneGroup>& group,
                              const PlannedDevice& planned, std::shared_ptr<PlannedWrite> job,
                              const common::Status& read, UnitStats* stats) {
  const models::Device& device = planned.Device;
  if (!read) {
    if (stats) stats->setLastError(read.error().text());
    logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 读取数据点失败:{}", device.Table, device.Id,
                                          read.error().text());
    job->lines.push_back({device.Table, "设备tag读取失败:" + read.error().text()});
    reportLines(device.Id, *job);
    return false;
  }
  if (!job->reading.FirstOnly && debugEnabled())
    logger::WithContext(deviceCtx).Debugf("设备表:{} 设备:{} 读取数据点结果:{}", device.Table, device.Id,
                                          gofmt::valueV(readingRecord(job->reading)));
  if (auto sent = sendPoint(deviceCtx, group, job); !sent) {
    logger::WithContext(deviceCtx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", device.Table, device.Id,
                                          sent.error().text());
    job->lines.push_back({device.Table, "读取结果发送消息队列失败:" + sent.error().text()});
    reportLines(device.Id, *job);
  }
  return true;
}

// The device's error lines of a run that publishes no point, handed on as
// one piece: on a full lane they are dropped together.
void UnitSession::reportLines(const std::string& deviceId, PlannedWrite& job) {
  if (job.lines.empty()) return;
  report([id = deviceId, lines = std::move(job.lines)](driver::App& app) {
    for (const DeviceLine& line : lines) app.LogError(line.table, id, line.text);
  });
  job.lines.clear();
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
                                                        DeviceReading& result, PlannedWrite* job) {
  const models::Device& device = planned.Device;
  result.Tags.clear();
  // Set by the first block read: a run whose every block fails shows no
  // device in its debug record, not the one read before into this room.
  result.Id.clear();
  result.Model.clear();
  if (job) {
    job->plan = planned.Point.get();
    job->readingCount = 0;
    job->texts.clear();
    job->textsAt.clear();
    job->lines.clear();
    if (job->plan) job->values.assign(job->plan->size(), driver::PointValue::missing());
  }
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
  if (job) viewTexts(*job);
  co_return common::Status{};
}

// A block's answer, taken into the reading (and the job's values); false when
// the block failed. A plain function: what it holds stays out of the poll
// run's coroutine frame, which every unit keeps while its exchange is in
// flight.
bool UnitSession::takeBlock(const common::Context& ctx, const PlannedDevice& planned, size_t b, const ReadArea& a,
                            const modbus::Reply& reply, Clock::duration took, DeviceReading& result,
                            PlannedWrite* job) {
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
  if (job && job->plan) {
    uint32_t place = planned.Layout->BlockPlaces[b];
    for (size_t k = before; k < readings.size(); ++k, ++place)
      takeReading(*job, readings[k], place, planned.Layout->WholeAt[place]);
  }
  return true;
}

// A failed block's line: kept in the run's job, to leave with the device's
// point; reported at once when there is no job (a command's read).
void UnitSession::deviceLine(PlannedWrite* job, const models::Device& device, std::string text) {
  if (job) return job->lines.push_back({device.Table, std::move(text)});
  report([table = device.Table, id = device.Id, text = std::move(text)](driver::App& app) {
    app.LogError(table, id, text);
  });
}

// sendTopicValue: the point of a reading is written from the device's
// compiled point. When the App never waits for the broker (MQTT, messages
// kept in memory while it is away), the point is written right here on the
// io thread and the reports of its outcome (the success line) where the
// outcome arrives; otherwise both go through the unit's publishing lane.
// Each hand-over to a lane woke a sleeping thread for every point.
common::Status UnitSession::sendPoint(const common::Context& ctx, std::shared_ptr<const PhoneGroup> group,
                                      std::shared_ptr<PlannedWrite> job) {
  // The values were taken as the blocks were read (readBlocks); they stay
  // in the job until its last report.
  if (job->readingCount == 0) return common::fail("sendTopicValue失败,device.DeviceConfig.Tags长度为零");
  job->group = std::move(group);
  job->unixMs = nowMillis();
  driver::App* app = shared_->app.load();
  if (!app) return {};
  const bool direct = app->WritesWithoutWaiting();
  job->shared = shared_.get();
  job->ctx = ctx;
  job->phone = phone_;
  job->unit = stats_;
  job->handedOn.store(true, std::memory_order_relaxed);
  auto write = [job, direct](driver::App& via) {
    driver::App* real = job->shared->app.load();
    if (!real) return;
    job->app = real;
    // Read before the point goes: once its reports are done, the session
    // may be filling the job again.
    const driver::PointPlan& plan = *job->plan;
    // The device's lines of the run go before its point, on the same
    // thread, so that they reach the broker in that order.
    for (const DeviceLine& line : job->lines) via.LogError(line.table, plan.deviceId(), line.text);
    const std::shared_ptr<UnitStats> keepsDetail =
        job->unit && UnitStats::keepsConsoleDetail() ? job->unit : std::shared_ptr<UnitStats>();
    auto done = [job, direct](common::Status written) {
      if (direct) return reportOutcome(*job, written);
      job->shared->reporter.postFollowUp(job->phone,
                                         [job, written = std::move(written)] { reportOutcome(*job, written); });
    };
    static_assert(driver::WriteDone::keepsInside<decltype(done)>, "a point's report is handed on without allocating");
    driver::PointScratch& scratch = threadScratch();
    scratch.json.clear();
    via.WritePlannedPointAsync(job->ctx, plan, job->values, job->unixMs, scratch, std::move(done));
    // The message as handed to the queue, for the console; none when the
    // point could not be written (the text stops short of its time).
    if (keepsDetail && scratch.json.find(",\"time\":") != std::string::npos)
      keepsDetail->setLastPoint(plan.deviceId(), scratch.json);
  };
  if (!direct) {
    report(std::move(write));
  } else if (stats_) {
    UnitLogTap tap(*app, *stats_);
    write(tap);
  } else {
    write(*app);
  }
  return {};
}

}  // namespace services
