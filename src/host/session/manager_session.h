#pragma once
// The driver-manager session: one gRPC connection at a time, the seven
// request streams opened on it, the health check that decides when the
// connection is given up, the platform calls, and the device-to-table caches
// that start requests fill.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "common/context.h"
#include "common/error.h"
#include "driver/driver.grpc.pb.h"
#include "host/config/config.h"
#include "host/contracts.h"
#include "host/entity/platform.h"
#include "host/session/device_cache.h"
#include "host/session/task_set.h"

namespace driver {

// The number of request streams a healthy connection keeps open.
inline constexpr int32_t kExpectedStreams = 7;

class ManagerSession {
 public:
  // What the session needs from the configuration. The group id is not here:
  // it is read from Cfg() each time, because a start request may replace it.
  struct Settings {
    GrpcConfig grpc;
    std::string serviceId;
    std::string project;
    std::string driverId;
    std::string driverName;
    static Settings fromCfg();
  };

  ManagerSession(App& app, std::shared_ptr<Driver> driver, Settings settings = Settings::fromCfg());
  ~ManagerSession();
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;

  // Starts the session task and returns at once.
  void start();
  // Ends the session, closes the connection and joins every thread the
  // session started (request tasks included).
  void Stop();

  // Platform calls, made on the stub of the current connection.
  common::Status WriteEvent(const common::Context& ctx, const entity::Event& event);
  common::Status FindDevice(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                            Value& target);
  common::Status RunLog(const common::Context& ctx, const entity::Log& log);
  common::Status UpdateTableData(const common::Context& ctx, const std::string& tableId, const std::string& id,
                                 const std::map<std::string, Value>& data, Value& target);

  // Device-to-table caches, read by the point and warning writers.
  // The table that listed the device last (`cacheConfig`).
  std::optional<std::string> tableOfDevice(const std::string& deviceId) const { return lastTableOf_.get(deviceId); }
  // Every table that lists the device (`cacheConfigNum`); empty when unknown.
  std::set<std::string> tablesOfDevice(const std::string& deviceId) const { return tablesListing_.get(deviceId); }
  size_t tableCountOfDevice(const std::string& deviceId) const { return tablesListing_.count(deviceId); }

  int32_t streamCount() const { return streamCount_.load(); }
  const Settings& settings() const { return settings_; }

 private:
  template <class Spec>
  friend struct StreamRunner;
  friend struct StreamHandlers;

  using Stub = DriverService::Stub;

  common::Status run(const common::Context& ctx);
  common::Status connDriver(const common::Context& ctx);
  void close(const common::Context& ctx);
  void healthCheck(const common::Context& ctx);
  common::Result<HealthCheckResponse> healthRequest(const common::Context& ctx);
  // Healthy cycle (false: give the connection up).
  bool healthCycle(const common::Context& ctx, const common::Context& logCtx, int retry, std::chrono::nanoseconds wait);

  // Starts the seven supervisors; their threads are joined by the caller.
  std::vector<std::thread> startStreams(const common::Context& streamCtx);

  // The current stub, read under the shared side of the lock.
  std::shared_ptr<Stub> stub() const;
  // Registers a stream call so that closing the connection cancels it; false
  // when the connection it was opened for is already closed. Returns the stub
  // and sets `channel` to the connection it belongs to.
  std::shared_ptr<Stub> registerStream(grpc::ClientContext* call, std::shared_ptr<grpc::Channel>& channel);
  void unregisterStream(grpc::ClientContext* call);

  // Log contexts.
  common::Context sessionContext() const;  // moduleKey "运行驱动" (+ group)
  common::Context withGroup(const common::Context& ctx) const;

  mutable std::shared_mutex lock_;  // guards conn_ and cli_
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<Stub> cli_;

  std::mutex streamsMu_;
  std::set<grpc::ClientContext*> liveStreams_;

  App& app_;
  std::shared_ptr<Driver> driver_;
  Settings settings_;

  std::mutex runMu_;  // guards clean_, session_, stopped_
  common::CancelFunc clean_;
  std::thread session_;
  bool stopped_ = false;

  LastTableOfDevice lastTableOf_;
  TablesListingDevice tablesListing_;
  // The caches follow the start documents as they arrive; when the driver
  // refuses the latest one, they go back to the tables of the last one it
  // took, which is what it still polls where the units are kept.
  std::mutex startsMu_;
  uint64_t startsArrived_ = 0;
  uint64_t startTaken_ = 0;  // which of them the tables below are from
  std::vector<entity::InstanceTable> takenTables_;
  std::atomic<int32_t> streamCount_{0};
  TaskSet tasks_;
};

}  // namespace driver
