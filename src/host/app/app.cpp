#include "host/app/app.h"

#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/context.h"
#include "common/exit_flush.h"
#include "host/config/loader.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "mq/buffer/forwarder.h"

namespace driver {

namespace {

[[noreturn]] void abortStart(const std::string& text) {
  std::fflush(stdout);
  std::cerr << text << std::endl;
  std::_Exit(2);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Keeps the queue-connected figure in step with the connector.
class QueueWatch final : public mq::Callback {
 public:
  common::Status Connect(mq::MQ&) override {
    metrics::Metrics::get().queueConnected.Set(1);
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    metrics::Metrics::get().queueConnected.Set(0);
    return {};
  }
};

// The one buffer of the process, for the figures.
std::shared_ptr<mq::buffer::StoreAndForward>& processBuffer() {
  static auto* buffer = new std::shared_ptr<mq::buffer::StoreAndForward>();  // never destroyed
  return *buffer;
}

void watchBuffer(std::shared_ptr<mq::buffer::StoreAndForward> buffer) {
  processBuffer() = std::move(buffer);
  metrics::Metrics::get().queueBufferSource.store([] {
    metrics::QueueBufferFigures out;
    if (const auto& b = processBuffer()) {
      auto f = b->figures();
      out = {f.kept, f.replayed, f.dropped, f.refused, f.backlogMessages, f.backlogBytes, f.backlogAgeSeconds};
    }
    return out;
  });
}

// The names Go gives these signals in "%v".
const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : strsignal(sig); }

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InitConfig(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto loaded = LoadConfig(args, ProcessEnvironment(), Cfg());
  if (loaded) return;
  std::cerr << loaded.error().text;
  if (!loaded.error().text.empty() && loaded.error().text.back() != '\n') std::cerr << '\n';
  std::exit(loaded.error().status);
}

Application::Application(mq::Connector connector, const Config& cfg) : connector_(std::move(connector)), cfg_(cfg) {}

Application::~Application() = default;

std::string Application::GetProjectId() const { return cfg_.Project; }

// Points, device-log lines and their figures all go through PublishAsync.
bool Application::WritesWithoutWaiting() const { return connector_.mq && connector_.mq->PublishesWithoutWaiting(); }

std::shared_ptr<Application> NewApp(std::string_view version, std::string_view commit) {
  Config& cfg = Cfg();
  if (cfg.ServiceID.empty()) abortStart("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) abortStart("驱动id或name不能为空");
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  logger::Infof("启动: 版本={} 提交={}", version, commit);
  for (const std::string& warning : cfg.LoadWarnings) logger::Warnf("{}", warning);
  if (logger::Enabled(logger::RecordLevel::Debug)) logger::Debugf("配置: {}", DescribeConfig(cfg));
  auto connector = mq::NewMQ(cfg.MQ);
  if (!connector) abortStart("初始化消息队列错误," + connector.error().text());
  if (cfg.MQ.Buffer.Enable) {
    auto buffered = mq::buffer::withBuffer(std::move(*connector), cfg.MQ.Buffer);
    if (!buffered) abortStart("初始化消息队列错误," + buffered.error().text());
    *connector = std::move(buffered->connector);
    watchBuffer(buffered->buffer);
  }
  // The connector is connected when it is returned; from then on its
  // connection events keep the figure up to date.
  metrics::Metrics::get().queueConnected.Set(1);
  connector->mq->Callback(std::make_shared<QueueWatch>());
  auto app = std::make_shared<Application>(std::move(*connector), cfg);
  if (const auto& buffer = processBuffer())
    buffer->onRefusedAtReplay([weak = std::weak_ptr<Application>(app)](const mq::TopicParams& topic,
                                                                       std::string_view payload,
                                                                       const common::Error& why) {
      if (auto live = weak.lock()) live->ReportRefusedKeptPoint(topic, payload, why);
    });
  if (cfg.Pprof.Enable) StartDiagnostics(cfg.Pprof.Host, cfg.Pprof.Port);
  return app;
}

void Application::Start(std::shared_ptr<Driver> driver) {
  startSession(driver);
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (auto s = driver->Stop(common::Context::background(), *this); !s) logger::Warnf("驱动停止: {}", s.error().text());
  stopSession();
  if (connector_.cleanUp) connector_.cleanUp();
  logger::Debugf("关闭服务: 信号={}", signalName(sig));
  common::flushForExit();
  // The driver's exit task ends the process about a second after Stop,
  // once it has printed its last line; this is only the backstop for a
  // driver without one.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Other threads (queue client, session) may still run: end without
  // running static destructors under them.
  common::flushForExit();
  std::_Exit(0);
}

}  // namespace driver
