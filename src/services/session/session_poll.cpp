// A session's poll run: every device of the group, block by block, one
// Modbus request each, then one point per device. Queued commands and a new
// connection are taken between blocks.
#include <atomic>
#include <optional>

#include "common/govalue.h"
#include "common/json/bind.h"
#include "services/poll/areas.h"
#include "services/poll/publish.h"
#include "services/session/unit_log_tap.h"
#include "services/session/unit_session.h"

namespace services {

// One device's point on its way: the readings its values view, kept until
// the success line is written, and where its reports go. The session reads
// its next device into the same job once the last report is done with it
// (`handedOn` false again): its vectors keep their room from one device
// and run to the next.
struct PlannedWrite {
  std::shared_ptr<const PhoneGroup> group;  // keeps the compiled point
  const driver::PointPlan* plan = nullptr;
  DeviceReading reading;
  std::vector<driver::PointValue> values;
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

// The reports of one point's publication.
void reportWritten(driver::App& app, const common::Context& ctx, const entity::Point& point,
                   const common::Status& written) {
  if (!written)
    return reportPublishFailure(app, ctx, point.Table, point.ID, gofmt::plusV(point), written.error().text());
  app.LogInfo(point.Table, point.ID, fmt::format("读取并发送消息成功:files={}", gofmt::plusV(point)));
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
// it `whole`, else the first element of its list. `left` when it has no
// first element (the point leaves it out); none and not `left` when it is
// of a kind only the general writer takes.
std::optional<driver::PointValue> publishedValue(const TagReading& r, bool whole, bool& left) {
  left = false;
  if (whole || r.First) return driver::PointValue::view(r.Value);
  if (const auto* list = r.Value.get<entity::List>(); list && !list->empty())
    return driver::PointValue::view(list->front());
  if (const auto* bytes = r.Value.get<entity::Bytes>(); bytes && !bytes->empty())
    return driver::PointValue::ofUint(bytes->front());
  left = true;
  return std::nullopt;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const std::vector<common::Context>& UnitSession::deviceContexts(const std::shared_ptr<const PhoneGroup>& group) {
  if (contextsOf_ == group) return deviceContexts_;
  const common::Context service = logger::NewGroupContext(common::Context::background(), shared_->serviceId);
  deviceContexts_.clear();
  deviceContexts_.reserve(group->Devices.size());
  for (const PlannedDevice& planned : group->Devices)
    deviceContexts_.push_back(logger::NewTDContext(service, planned.Device.Table, planned.Device.Id));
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
    const models::Device& device = planned.Device;
    const common::Context& deviceCtx = contexts[d];
    std::shared_ptr<PlannedWrite> job = freeJob();
    auto result = co_await readDevice(deviceCtx, planned, job->reading);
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
    if (!job->reading.FirstOnly && debugEnabled())
      logger::WithContext(deviceCtx).Debugf("设备表:{} 设备:{} 读取数据点结果:{}", device.Table, device.Id,
                                            gofmt::valueV(readingRecord(job->reading)));
    if (auto sent = sendPoint(deviceCtx, group, planned, std::move(job)); !sent) {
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
}

// readCommand: reads every block of the device; fails only when the device
// has no plan.
asio::awaitable<common::Status> UnitSession::readDevice(const common::Context& ctx, const PlannedDevice& planned,
                                                        DeviceReading& result) {
  const models::Device& device = planned.Device;
  result.Tags.clear();
  result.Places.clear();
  if (!planned.plan()) co_return std::unexpected(planned.plan().error());
  const bool debug = debugEnabled();
  modbus::Client& client = clientOf(device.DeviceConfig.Settings.Unit);
  // Without the debug record, which shows whole lists, a list is decoded
  // to the element the point publishes: no list per tag and run.
  result.FirstOnly = !debug;
  result.Tags.reserve(planned.Layout->TagCount);
  result.Places.reserve(planned.Layout->TagCount);
  for (size_t b = 0; b < planned.plan()->size(); ++b) {
    const ReadBlock& block = (*planned.plan())[b];
    if (waitsBetweenExchanges()) co_await betweenExchanges();
    if (debug)
      logger::WithContext(ctx).Debugf("设备表:{},设备:{},读取命令:开始地址:{},长度:{}", device.Table, device.Id,
                                      block.Start, block.Quantity);
    if (const ReadArea* a = readArea(block.Area)) {
      UnitStats* stats = stats_.get();
      const auto exchangeStart = Clock::now();
      modbus::Reply reply = co_await client.Read(a->function, block.Start, block.Quantity, blockData_);
      countExchange(shared_->figures, a->function, reply, Clock::now() - exchangeStart, stats);
      const modbus::Bytes& data = reply.ok() ? blockData_ : reply.value;
      if (debug)
        logger::WithContext(ctx).Debugf(
            "设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={},返回结果:十进制[{}],十六进制[{}]", device.Table,
            device.Id, a->name, a->function, block.Start, block.Quantity, gofmt::bytesV(data), gofmt::hexUpper(data));
      if (!reply.ok()) {
        const std::string& text = reply.error->text();
        logger::WithContext(ctx).Errorf("设备表:{},设备:{},{}:功能码={},偏移地址={},寄存器个数={}:{}", device.Table,
                                        device.Id, a->name, a->function, block.Start, block.Quantity, text);
        report([table = device.Table, id = device.Id,
                message = fmt::format("{}:功能码={},偏移地址={},寄存器个数={}:{}", a->prefix, a->function, block.Start,
                                      block.Quantity, text)](driver::App& app) { app.LogError(table, id, message); });
        continue;
      }
      if (auto read = readBlock(block, data, result.Tags, result.FirstOnly); !read) {
        if (stats) stats->setLastError("读取结果转换失败:" + read.error().text());
        report([table = device.Table, id = device.Id, text = read.error().text()](driver::App& app) {
          app.LogError(table, id, "读取结果转换失败:" + text);
        });
        continue;
      }
      for (uint32_t place = planned.Layout->BlockPlaces[b]; result.Places.size() < result.Tags.size();)
        result.Places.push_back(place++);
    }
    result.Id = device.Id;
    result.Model = device.DeviceConfig.Settings.Model;
  }
  co_return common::Status{};
}

// sendTopicValue: the point of a reading is written from the device's
// compiled point. When the App never waits for the broker (MQTT, messages
// kept in memory while it is away), the point is written right here on the
// io thread and the reports of its outcome (the success line) where the
// outcome arrives; otherwise both go through the unit's publishing lane.
// Each hand-over to a lane woke a sleeping thread for every point.
common::Status UnitSession::sendPoint(const common::Context& ctx, std::shared_ptr<const PhoneGroup> group,
                                      const PlannedDevice& planned, std::shared_ptr<PlannedWrite> job) {
  // The values view the readings: they stay in the job until its last report.
  const DeviceReading& read = job->reading;
  if (read.Tags.empty()) return common::fail("sendTopicValue失败,device.DeviceConfig.Tags长度为零");
  job->plan = planned.Point.get();
  job->values.assign(job->plan->size(), driver::PointValue::missing());
  std::vector<const TagReading*> left;  // what the point leaves out; none on most polls
  for (size_t k = 0; k < read.Tags.size(); ++k) {
    const uint32_t place = read.Places[k];
    bool none = false;
    auto value = publishedValue(read.Tags[k], planned.Layout->WholeAt[place], none);
    if (!value && !none) return sendGeneralPoint(ctx, job->reading);  // a kind the plan does not take
    if (value)
      job->values[place] = *value;
    else
      left.push_back(&read.Tags[k]);
  }
  // What the plan leaves out is what the general point leaves out, with the
  // same device-log texts.
  for (const TagReading* r : left) {
    if (!r->Value.get<entity::List>() && !r->Value.get<entity::Bytes>()) {
      models::Tag tag = *r->Tag;
      tag.Value = r->Value;
      report([id = read.Id, message = fmt::format("Tag:{},值转换失败", gofmt::plusV(tag))](driver::App& app) {
        app.LogError("", id, message);
      });
    } else {
      report([id = read.Id](driver::App& app) { app.LogError("", id, "Tag值数组长度为0:[]"); });
    }
  }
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
    const std::shared_ptr<UnitStats> keepsDetail =
        job->unit && UnitStats::keepsConsoleDetail() ? job->unit : std::shared_ptr<UnitStats>();
    auto done = [job, direct](common::Status written) {
      if (direct) return reportOutcome(*job, written);
      job->shared->reporter.post(job->phone, [job, written = std::move(written)] { reportOutcome(*job, written); });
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

// The general way, for a reading the compiled point cannot carry: the
// point built as a record and written by the App's general writer.
common::Status UnitSession::sendGeneralPoint(const common::Context& ctx, DeviceReading& reading) {
  auto built = pointOf(reading, [this, &reading](std::string message) {
    report([id = reading.Id, message = std::move(message)](driver::App& app) { app.LogError("", id, message); });
  });
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<entity::Point> point = std::move(*built);
  std::shared_ptr<UnitStats> unit = stats_;
  if (unit && UnitStats::keepsConsoleDetail())
    if (auto text = jsonb::encode(*point)) unit->setLastPoint(point->ID, std::move(*text));
  report([shared = shared_.get(), ctx, point, phone = phone_, unit](driver::App& app) {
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
