#include "services/ravik_driver.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/exit_flush.h"
#include "common/govalue.h"
#include "common/localtime.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "services/cluster_view.h"
#include "services/command/command.h"
#include "services/grouping/builder.h"
#include "host/config/config.h"
#include "modbus/trace.h"

namespace services {

namespace {

// "03-07 14:05:09": the local time in the stop lines.
std::string stopLineTime() { return common::formatLocalNow("%m-%d %H:%M:%S"); }

// A tag with a negative length cannot be read; planning leaves it out, and
// each configuration says so once per tag.
void reportInvalidLengths(const logger::Logger& log, driver::App& app, const DeviceGroups& groups) {
  for (const auto& [phone, devices] : groups) {
    for (const auto& device : devices) {
      for (const models::Tag* tag : invalidLengthTags(device)) {
        const std::string message = fmt::format("数据点:{} 长度:{} 无效,不参与读取", tag->Tag.ID, tag->Length);
        log.Errorf("设备表:{} 设备:{} {}", device.Table, device.Id, message);
        app.LogError(device.Table, device.Id, message);
      }
    }
  }
}

std::string describeGroups(const DeviceGroups& groups) { return gofmt::plusV(groups); }

}  // namespace

RavikDriver::Settings RavikDriver::settingsFromConfig() {
  const driver::Config& cfg = driver::Cfg();
  Settings s;
  s.link.Timeout = std::chrono::seconds(10);
  s.link.QuietGuard = cfg.ServerQuietGuard;
  if (cfg.ServerTrace) s.link.Trace = modbus::stdoutTraceLogger();
  s.ioThreads = static_cast<size_t>(cfg.ServerIoThreads);
  s.server.port = cfg.ServerPort;
  s.server.loginTimeout = cfg.ServerLoginTimeout;
  s.server.proxyProtocol = cfg.ServerProxyProtocol;
  s.guards.connections = {.allow = cfg.ServerAllow,
                          .loginRate = cfg.ServerLoginRate,
                          .loginBurst = cfg.ServerLoginBurst,
                          .maxConnections = static_cast<size_t>(cfg.ServerMaxConnections),
                          .balancers = cfg.ServerProxyFrom};
  s.guards.keepLive = cfg.ServerTakeoverKeepLive;
  s.guards.closeUnknownPhones = cfg.ServerCloseUnknownPhones;
  s.serviceId = cfg.ServiceID;
  s.reconfigure = cfg.ServerReconfigure;
  const driver::ClusterConfig& c = cfg.Cluster;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  s.cluster = {.enable = c.Enable,
               .name = c.Name,
               .instance = c.Instance,
               .topicPrefix = c.TopicPrefix,
               .secret = c.Secret,
               .heartbeat = duration_cast<milliseconds>(c.Heartbeat),
               .memberTimeout = duration_cast<milliseconds>(c.MemberTimeout),
               .forwardTimeout = duration_cast<milliseconds>(c.ForwardTimeout)};
  s.mq = cfg.MQ;
  return s;
}

RavikDriver::RavikDriver(Settings settings)
    : io_(settings.ioThreads),
      Registry(std::make_shared<UnitRegistry>(
          std::make_shared<SessionShared>(settings.link, settings.serviceId, metrics::Metrics::get()))),
      Server(io_, *Registry, settings.server, settings.guards),
      reconfigure_(settings.reconfigure),
      clusterSettings_(std::move(settings.cluster)),
      mq_(std::move(settings.mq)) {
  metrics::Metrics::get().staleBytesSource = &modbus::staleBytesDiscarded;
}

// The sessions run on the io threads: they are retired before the threads
// stop. The cluster's threads call into the registry: they stop first.
RavikDriver::~RavikDriver() {
  if (cluster_) metrics::Metrics::get().setClusterSource(nullptr);
  Registry->setCluster(nullptr);
  cluster_.reset();
  Registry->retireSessions(logger::Default());
}

common::Status RavikDriver::JoinCluster() {
  if (!clusterSettings_.enable || cluster_) return {};
  auto joined = cluster::join(clusterSettings_, mq_, clusterLocal_);
  if (!joined) return std::unexpected(joined.error());
  cluster_ = std::move(*joined);
  Registry->setCluster(cluster_.get());
  metrics::Metrics::get().setClusterSource(
      [c = cluster_.get(), name = clusterSettings_.name] { return clusterFigures(*c, name); });
  return {};
}

std::shared_ptr<RavikDriver> NewRavikDriver() { return std::make_shared<RavikDriver>(); }

common::Result<driver::Value> RavikDriver::BatchRun(const common::Context&, driver::App&, const entity::BatchCommand&) {
  return common::fail("未实现");
}

common::Result<driver::Value> RavikDriver::Debug(const common::Context&, driver::App&, const std::string&) {
  // Unsupported by the units; the request layer turns this into a failed answer.
  throw std::runtime_error("implement me");
}

common::Result<driver::Value> RavikDriver::HttpProxy(const common::Context&, driver::App&, const std::string&,
                                                     const driver::Headers&, const std::string&) {
  return common::fail("未实现");
}

std::optional<common::Result<driver::Value>> RavikDriver::forwarded(const common::Context& ctx,
                                                                   const entity::Command& cmd) {
  if (!cluster_) return std::nullopt;
  const std::string phone = commandPhone(*Registry, cmd);
  if (Registry->session(phone)) return std::nullopt;
  // No member holds it: the text of a single process, from here.
  const auto owner = cluster_->ownerOf(phone);
  if (!owner || owner->instance == cluster_->instance()) return std::nullopt;
  const auto deadline = ctx.deadline().value_or(cluster::Clock::time_point::max());
  cluster::Answer answer = cluster_->forward(*owner, phone, cmd, deadline);
  if (answer.code == 200) return common::Result<driver::Value>(std::move(answer.value));
  return common::Result<driver::Value>(common::fail(answer.text));
}

common::Result<driver::Value> RavikDriver::Run(const common::Context& ctx, driver::App& app,
                                               const entity::Command& cmd) {
  auto sent = forwarded(ctx, cmd);
  auto done = sent ? std::move(*sent) : commandRun(*Registry, ctx, app, cmd);
  auto& figures = metrics::Metrics::get();
  (done ? figures.commandsOk : figures.commandsFailed).Increment();
  return done;
}

common::Result<std::string> RavikDriver::Schema(const common::Context&, driver::App&) { return std::string(); }

common::Status RavikDriver::Start(const common::Context& ctx, driver::App& app, const std::string& config) {
  std::lock_guard lock(configMu_);
  if (!FirstStart) return Reload(ctx, app, config);
  logger::WithContext(ctx).Infof("ravik驱动启动！");
  if (auto handled = HandleConfig(ctx, app, config); !handled) return handled;
  if (auto listening = Server.ReadRun(); !listening) return listening;
  FirstStart = false;
  return {};
}

common::Status RavikDriver::HandleConfig(const common::Context& ctx, driver::App& app, const std::string& config) {
  return applyConfig(ctx, app, config, false);
}

common::Status RavikDriver::applyConfig(const common::Context& ctx, driver::App& app, const std::string& config,
                                        bool keepUnits) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("开始处理配置！");
  if (!keepUnits) {
    Registry->setApp(&app);
    // From here until the new snapshot is in, a unit that completes its login
    // is registered without polling; installing the snapshot starts it.
    Registry->retire();
    Registry->retireSessions(log);
  }
  const uint64_t generation = Registry->nextGeneration();
  auto document = std::make_shared<models::Config>();
  if (auto parsed = models::Parse(config, *document); !parsed) {
    // Kept units go on polling under the configuration in force.
    if (!keepUnits) Registry->install(buildSnapshot(generation, document, DeviceGroups()));
    return parsed;
  }
  if (keepUnits) Registry->setApp(&app);
  if (log.enabled(logger::RecordLevel::Debug)) log.Debugf("接收到的设备:{}", gofmt::plusV(*document));
  // The groups are gone when it returns, before the memory is handed back below.
  auto snapshot = applyDocument(generation, std::move(document), [&](const DeviceGroups& groups) {
    if (log.enabled(logger::RecordLevel::Debug)) log.Debugf("处理后的设备:{}", describeGroups(groups));
    reportInvalidLengths(log, app, groups);
  });
  if (keepUnits)
    Registry->installKeepingUnits(std::move(snapshot));
  else
    Registry->install(std::move(snapshot));
  // The old configuration was freed on whichever threads held it last, and
  // each thread's allocator arena keeps what it freed: without this, every
  // reconfiguration would leave a configuration's worth of memory resident
  // until the arenas happened to be reused. Here, on the request thread,
  // never on an io thread.
  malloc_trim(0);
  // The members compare what they were given, since every session of one
  // service must get the same document; its generation counts the
  // documents applied since this process started.
  ++documentsApplied_;
  if (cluster_) cluster_->setDocument(documentsApplied_, documentDigest(config));
  auto& figures = metrics::Metrics::get();
  figures.configurationsApplied.Increment();
  figures.configurationLastApplied.Set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  return {};
}

common::Status RavikDriver::Reload(const common::Context& ctx, driver::App& app, const std::string& config) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("ravik驱动重启开始！");
  if (reconfigure_ == driver::Reconfigure::Keep) {
    Registry->logPolled(log);
    return applyConfig(ctx, app, config, true);
  }
  Registry->retire();
  Registry->retireSessions(log);
  return HandleConfig(ctx, app, config);
}

common::Status RavikDriver::Stop(const common::Context&, driver::App&) {
  logger::Infof("ravik驱动重启开始！");
  // While the units are still connected here: the others take them over
  // as they log in again, and take no command for them here meanwhile.
  if (cluster_) cluster_->leave();
  std::thread([] {
    std::printf("进入退出协程开始休眠,时间:%s \n", stopLineTime().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("休眠时间结束,时间:%s \n", stopLineTime().c_str());
    std::fflush(stdout);
    common::flushForExit();
    std::_Exit(0);
  }).detach();
  std::printf("RETURN前,时间:%s \n", stopLineTime().c_str());
  std::fflush(stdout);
  return {};
}

common::Result<driver::Value> RavikDriver::WriteTag(const common::Context&, driver::App&, const entity::Command&) {
  return driver::Value();
}

}  // namespace services
