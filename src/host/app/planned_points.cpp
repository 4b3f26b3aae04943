// WritePlannedPointAsync: a compiled point written from one poll's values
// and handed to the queue without waiting for the broker.
#include <chrono>

#include "common/thread_lease.h"
#include "host/app/app.h"
#include "host/pointplan/point_plan.h"
#include "metrics/metrics.h"

namespace driver {

void Application::WritePlannedPointAsync(const common::Context& ctx, const PointPlan& plan,
                                         std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch,
                                         WriteDone done) {
  auto& figures = metrics::Metrics::get();
  const auto start = std::chrono::steady_clock::now();
  auto fail = [&](common::Error error) {
    figures.pointsFailed.Increment();
    done(std::unexpected(std::move(error)));
  };
  auto table = ResolveTable(deviceTables_.get(), plan.table(), plan.deviceId());
  if (!table) return fail(table.error());
  if (unixMs == 0) {
    using namespace std::chrono;
    unixMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  const std::string group = cfg_.GroupID();
  if (auto written = plan.writeJson({*table, cacheValue_, ctx, group}, values, unixMs, scratch); !written)
    return fail(written.error());
  // The topic's strings keep their room from one point to the next. The
  // message stays in the caller's scratch: the connector copies what it
  // keeps.
  common::ThreadLease<mq::TopicParams> topic;
  mq::assign(*topic, {"data", cfg_.Project, *table, plan.deviceId()});
  auto report = [start, done = std::move(done)](common::Status written) {
    auto& figures = metrics::Metrics::get();
    figures.publishDuration.Observe(std::chrono::steady_clock::now() - start);
    (written ? figures.pointsPublished : figures.pointsFailed).Increment();
    done(std::move(written));
  };
  static_assert(mq::PublishDone::keepsInside<decltype(report)>, "a point's report is handed on without allocating");
  connector_.mq->PublishAsync(*topic, scratch.json, std::move(report));
}

}  // namespace driver
