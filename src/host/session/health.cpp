// The health check: the only judge of when a connection is given up.

#include <chrono>

#include "host/session/manager_session.h"
#include "host/session/grpc_context.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

// An error here means that no answer came; a reply with an unhealthy status is still a success,
// and healthCycle judges it.
common::Result<HealthCheckResponse> ManagerSession::healthRequest(const common::Context& ctx) {
  auto [callCtx, release] = ctx.withTimeout(settings_.grpc.Health.RequestTime);
  // Our own reference keeps the stub alive through the blocking call even if close() resets cli_
  // meanwhile.
  std::shared_ptr<Stub> cli = stub();
  if (!cli) {
    release();
    return common::fail("grpc: the client connection is closing");
  }
  grpc::ClientContext call;
  // callCtx, not ctx, carries the RequestTime limit to the call.
  applyContext(callCtx, call);
  HealthCheckRequest req;
  req.set_service(settings_.serviceId);
  req.set_projectid(settings_.project);
  req.set_driverid(settings_.driverId);
  HealthCheckResponse resp;
  grpc::Status status = cli->HealthCheck(&call, req, &resp);
  release();
  if (!status.ok()) return common::fail(statusError(status));
  return resp;
}

// Makes up to retry + 1 requests, so a retry of 3 allows four, with a wait after each failed one.
// The first reply ends the cycle whatever its status; false comes only from SERVICE_UNKNOWN or
// from running out of attempts.
bool ManagerSession::healthCycle(const common::Context& ctx, const common::Context& logCtx, int retry,
                                 std::chrono::nanoseconds wait) {
  logger::WithContext(logCtx).Debugf("健康检查: 开始");
  for (int attempt = 1; attempt <= retry + 1; ++attempt) {
    auto resp = healthRequest(ctx);
    if (resp) {
      switch (resp->status()) {
        case HealthCheckResponse::SERVING:
          logger::WithContext(logCtx).Debugf("健康检查: 正常");
          for (const auto& e : resp->errors())
            logger::WithContext(logCtx).Errorf("健康检查: code={},错误={}", Error_ErrorCode_Name(e.code()),
                                               e.message());
          return true;
        case HealthCheckResponse::SERVICE_UNKNOWN:
          logger::WithContext(logCtx).Errorf("健康检查: 服务端未找到本驱动服务");
          return false;
        // Other statuses do not cost the connection; the manager did answer.
        default:
          return true;
      }
    }
    metrics::Metrics::get().healthCheckFailures.Increment();
    logger::WithContext(logger::NewErrorContext(logCtx, resp.error()))
        .Errorf("健康检查: 健康检查第 {} 次错误", attempt);
    ctx.waitDone(wait);
    if (ctx.done()) return true;  // cancelled: the caller stops quietly
  }
  return false;
}

// Blocks the session thread inside run(); its return, for whatever reason, is what makes run()
// tear the connection down.
void ManagerSession::healthCheck(const common::Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  // The first stream count is put off to give the supervisors time to open their streams: a
  // WaitTime of 10 s and a Retry of 3 delay it by 30 s.
  auto nextCheck = common::Clock::now() + settings_.grpc.WaitTime * settings_.grpc.Health.Retry;
  while (!ctx.done()) {
    const auto wait = settings_.grpc.WaitTime;
    const int retry = settings_.grpc.Health.Retry;
    common::Context logCtx = withGroup(logger::NewModuleContext(ctx, "健康检查"));
    if (!healthCycle(ctx, logCtx, retry, wait)) return;
    // healthCycle also returns true when cancelled, so the context is checked again before streams
    // that are being shut down get counted.
    if (ctx.done()) break;
    auto now = common::Clock::now();
    if (now > nextCheck) {
      int32_t count = streamCount_.load();
      logger::WithContext(logCtx).Debugf("健康检查: 找到流数量={}", count);
      if (count < kExpectedStreams) {
        logger::WithContext(logCtx).Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kExpectedStreams, count);
        return;
      }
      nextCheck = now + wait * retry;
    }
    ctx.waitDone(wait);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
}

}  // namespace driver
