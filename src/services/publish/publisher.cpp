#include "services/publish/publisher.h"

#include <fmt/format.h>

#include "host/pointplan/point_plan.h"
#include "logger/logger.h"
#include "services/publish/port.h"
#include "services/publish/tapped_port.h"

namespace services {

namespace {

// The thread a unit's publishing work is done on, chosen here and nowhere
// else. An io thread must never wait for the broker or a file. When the
// host says its writes never wait (MQTT with the buffer in memory), the
// work is done right where it is handed over: a device's lines and point on
// the io thread that read it, its success line where the point's outcome
// arrives (the connector's thread or, as a rule, that same io thread). A
// hand-over to a lane there woke a sleeping thread for every point.
// Otherwise (AMQP, Kafka, the buffer on disk) it goes to the unit's
// publishing lane, one thread keyed by the unit's phone, and the success
// line comes back to that lane as a follow-up that is never dropped. Either
// way a device's lines of a run leave from one thread in the order they
// were handed over: failed blocks, left-out tags, the point, its outcome.
bool writesHere(PublishPort& port) { return !port.writesWait(); }

// Runs `use(port, app)` with the port to `app`, through the unit's figures
// when there is a unit.
template <class Use>
void withPort(driver::App& app, UnitFigures* unit, Use&& use) {
  AppPort port(app);
  if (!unit) return use(static_cast<PublishPort&>(port), app);
  TappedPort tapped(port, *unit);
  use(static_cast<PublishPort&>(tapped), app);
}

// Each writing thread's own room for the texts of a write: a publishing
// lane, an io thread, the queue connector's network thread.
driver::PointScratch& threadScratch() {
  thread_local driver::PointScratch scratch;
  return scratch;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What a failed publication reports, once known: the point's text and the
// poll run's own line, under the polled device's table (the point leaves
// its table empty).
void reportPublishFailure(PublishPort& port, const common::Context& ctx, const std::string& id,
                          const std::string& pointText, const std::string& error) {
  port.writeErrorLine("", id, fmt::format("数据:{}存入时序库错误:{}", pointText, error));
  const std::string deviceTable = logger::FromTableContext(ctx);
  logger::WithContext(ctx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", deviceTable, id, error);
  port.writeErrorLine(deviceTable, id, "读取结果发送消息队列失败:" + error);
}

// The success or failure line of a point, its texts written from the plan.
void writeOutcome(PublishPort& port, const DevicePoint& job, const common::Status& written) {
  driver::PointScratch& scratch = threadScratch();
  if (!written) {
    scratch.line.clear();
    job.plan->appendPointText(scratch.line, job.values, job.unixMs);
    return reportPublishFailure(port, job.ctx, job.plan->deviceId(), scratch.line, written.error().text());
  }
  job.plan->writeSuccessJson(job.values, job.unixMs, scratch);
  port.writeInfoJson("", job.plan->deviceId(), scratch.line);
}

}  // namespace

// `work(PublishPort&, driver::App&)` done where writesHere says, with the App in force
// when it is done.
template <class Work>
void Publisher::hand(const std::string& phone, const std::shared_ptr<UnitFigures>& unit, Work work) {
  driver::App* app = app_.load();
  if (!app) return;
  if (AppPort port(*app); writesHere(port)) return withPort(*app, unit.get(), work);
  lanes_.post(phone, [this, unit, work = std::move(work)]() mutable {
    if (driver::App* now = app_.load()) withPort(*now, unit.get(), work);
  });
}

void Publisher::valuesReady(const DeviceOfUnit& device, std::shared_ptr<const void> keepsPlan,
                            std::shared_ptr<DevicePoint> job) {
  if (job->readingCount == 0) {
    const std::string text = "sendTopicValue失败,device.DeviceConfig.Tags长度为零";
    logger::WithContext(device.ctx).Errorf("设备表:{} 设备:{} 把读取结果发送消息队列失败:{}", device.table, device.id,
                                           text);
    job->addLine(device.table, "读取结果发送消息队列失败:" + text);
    return handLines(device, *job);
  }
  job->keepsPlan = std::move(keepsPlan);
  job->unixMs = nowMillis();
  driver::App* app = app_.load();
  if (!app) return;
  job->publisher = this;
  job->ctx = device.ctx;
  job->phone = device.phone;
  job->unit = device.unit;
  job->handedOn.store(true, std::memory_order_relaxed);
  hand(device.phone, device.unit, [this, job](PublishPort& port, driver::App& via) {
    job->app = &via;
    writePoint(port, job, writesHere(port));
  });
}

// The device's lines of the run, then its point. The outcome's line is
// written where the outcome is reported when that is here, else handed
// back to the unit's lane.
void Publisher::writePoint(PublishPort& port, const std::shared_ptr<DevicePoint>& job, bool here) {
  // Read before the point goes: once its reports are done, the session may
  // be filling the job again.
  const driver::PointPlan& plan = *job->plan;
  for (const DeviceLine& l : job->lines) port.writeErrorLine(l.table, plan.deviceId(), l.text);
  // Only while the console looks: the configuration is held past the
  // job's reuse for the point's copy below.
  const bool keepsDetail = job->unit && job->unit->keepsDetail();
  const std::shared_ptr<UnitFigures> unit = keepsDetail ? job->unit : nullptr;
  const std::shared_ptr<const void> keepsPlan = keepsDetail ? job->keepsPlan : nullptr;
  auto done = [job, here](common::Status written) {
    Publisher& self = *job->publisher;
    if (here) return self.reportOutcome(*job, written);
    self.lanes_.postFollowUp(job->phone, [job, written = std::move(written)] {
      job->publisher->reportOutcome(*job, written);
    });
  };
  static_assert(driver::WriteDone::keepsInside<decltype(done)>, "a point's report is handed on without allocating");
  driver::PointScratch& scratch = threadScratch();
  scratch.json.clear();
  port.writePlannedPoint(job->ctx, plan, job->values, job->unixMs, scratch, std::move(done));
  // The message as handed to the queue, for the console; none when the
  // point could not be written (the text stops short of its time).
  if (unit && scratch.json.find(",\"time\":") != std::string::npos) unit->pointWritten(plan.deviceId(), scratch.json);
}

// The outcome's reports; the job is free for the session after.
void Publisher::reportOutcome(DevicePoint& job, const common::Status& written) {
  withPort(*job.app, job.unit.get(), [&](PublishPort& port, driver::App&) { writeOutcome(port, job, written); });
  job.handedOn.store(false, std::memory_order_release);
}

void Publisher::readFailed(const DeviceOfUnit& device, DevicePoint& job, const common::Error& why) {
  logger::WithContext(device.ctx).Errorf("设备表:{} 设备:{} 读取数据点失败:{}", device.table, device.id, why.text());
  job.addLine(device.table, "设备tag读取失败:" + why.text());
  handLines(device, job);
}

// The device's error lines of a run that publishes no point, handed on as
// one piece: on a full lane they are dropped together.
void Publisher::handLines(const DeviceOfUnit& device, DevicePoint& job) {
  if (job.lines.empty()) return;
  hand(device.phone, device.unit, [id = device.id, lines = std::move(job.lines)](PublishPort& port, driver::App&) {
    for (const DeviceLine& l : lines) port.writeErrorLine(l.table, id, l.text);
  });
  job.lines.clear();
}

void Publisher::line(const std::string& phone, std::shared_ptr<UnitFigures> unit, std::string table,
                     std::string id, std::string text) {
  hand(phone, unit, [table = std::move(table), id = std::move(id), text = std::move(text)](PublishPort& port, driver::App&) {
    port.writeErrorLine(table, id, text);
  });
}

}  // namespace services
