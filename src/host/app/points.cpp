// WritePoints: one device's values, processed by the data points' rules and
// published as one JSON message on data/<project>/<table>/<device>. A point
// that arrives whole is written from a plan of its own tags (made once per
// shape of point, see PlanShapes), by the same writer as the points the
// poll runs write from their compiled plans.
#include <chrono>

#include "common/thread_lease.h"
#include "host/app/app.h"
#include "host/pointplan/point_plan.h"
#include "host/entity/entity.h"
#include "metrics/metrics.h"

namespace driver {

// Builds the message and publishes it within the configured queue timeout, holding the caller
// until Publish returns. A call counts as one published or one failed point.
common::Status Application::WritePoints(const common::Context& ctx, const entity::Point& point) {
  auto& figures = metrics::Metrics::get();
  const auto start = std::chrono::steady_clock::now();
  auto message = pointMessage(ctx, point);
  common::Status written =
      message ? publishWithTimeout(message->topic, message->payload) : common::Status(std::unexpected(message.error()));
  // Observed for failed points too, including those whose message was never built, so the
  // histogram covers building and publishing together.
  figures.publishDuration.Observe(std::chrono::steady_clock::now() - start);
  (written ? figures.pointsPublished : figures.pointsFailed).Increment();
  return written;
}

// If the message cannot be built, done runs on the calling thread before this returns. Otherwise
// it goes to the connector along with the message, and the outcome is counted when the report
// arrives.
void Application::WritePointsAsync(const common::Context& ctx, const entity::Point& point,
                                   std::function<void(common::Status)> done) {
  auto& figures = metrics::Metrics::get();
  const auto start = std::chrono::steady_clock::now();
  auto message = pointMessage(ctx, point);
  if (!message) {
    // No publish report will follow, so the failure is counted here; no duration is observed for
    // it.
    figures.pointsFailed.Increment();
    done(std::unexpected(message.error()));
    return;
  }
  connector_.mq->PublishAsync(message->topic, message->payload,
                              [start, done = std::move(done)](common::Status written) {
                                // The callback holds only start and done and fetches the metrics
                                // again, so it needs nothing from the stack of the call that made
                                // it.
                                auto& figures = metrics::Metrics::get();
                                figures.publishDuration.Observe(std::chrono::steady_clock::now() - start);
                                (written ? figures.pointsPublished : figures.pointsFailed).Increment();
                                done(std::move(written));
                              });
}

common::Result<Application::PointMessage> Application::pointMessage(const common::Context& ctx,
                                                                    const entity::Point& point) {
  auto table = ResolveTable(deviceTables_.get(), point.Table, point.ID);
  if (!table) return std::unexpected(table.error());
  // The plan checks the device id and the fields, in that order, before
  // anything is logged.
  const PointPlan plan = wholePoints_.planFor(point);
  common::ThreadLease<PointScratch> scratch;
  std::vector<PointValue>& values = scratch->values;
  values.clear();
  for (const entity::Field& field : point.Fields) values.push_back(PointValue::ofAny(field.Value));
  int64_t unixMs = point.UnixTime;
  if (unixMs == 0) {
    using namespace std::chrono;
    unixMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  const std::string group = cfg_.GroupID();
  if (auto written = plan.writeJson({*table, cacheValue_, ctx, group}, values, unixMs, *scratch); !written)
    return std::unexpected(written.error());
  return PointMessage{{"data", cfg_.Project, *table, point.ID}, scratch->json};
}

}  // namespace driver
