// The ravik process: build the application, build the driver, run.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/exit_flush.h"
#include "host/app/app.h"
#include "logger/logger.h"
#include "metrics/listener.h"
#include "modbus/frame_ring.h"
#include "services/driver_console.h"
#include "services/ravik_driver.h"
#include "services/session/unit_stats.h"
#include "version.h"

namespace {

// --version is answered before the flags are read, so that the flag listing
// (--help and flag errors) stays the one the platform's drivers print.
bool asksForVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--version") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (asksForVersion(argc, argv)) {
    std::cout << "ravik " << build::kVersion << " (commit " << build::kCommit << ")\n";
    return 0;
  }
  // The io threads' allocator arenas swell with every poll period, when the
  // units' runs are under way together, and would otherwise hand the memory
  // back to the kernel after each one and fault it in again at the next:
  // system calls and page faults every period for memory that is needed
  // again a second later. A reconfiguration still returns what the old
  // configuration held (malloc_trim).
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  driver::BlockStopSignals();
  driver::InitConfig(argc, argv);
  auto app = driver::NewApp(build::kVersion, build::kCommit);
  auto ravik = services::NewRavikDriver();
  // Before the unit port opens: no unit registers outside the cluster.
  if (auto joined = ravik->JoinCluster(); !joined) {
    const std::string text = "加入集群失败: " + joined.error().text();
    logger::Errorf("{}", text);
    common::flushForExit();
    std::cerr << text << std::endl;
    std::_Exit(1);
  }
  const driver::MetricsConfig& ops = driver::Cfg().Metrics;
  // The units' frames are kept only for the console to show.
  modbus::FrameRing::setBudget(ops.Enable ? static_cast<size_t>(std::max(0, ops.UnitTraceBytes)) : 0);
  services::UnitStats::keepConsoleDetail(ops.Enable);
  if (ops.Enable) {
    // Lives as long as the process; the process ends without unwinding.
    auto* listener = new metrics::Listener();
    metrics::ListenerOptions options;
    options.units = [registry = ravik->Registry](const std::optional<std::string>& phone) {
      return registry->unitsJson(phone);
    };
    options.console =
        std::make_shared<services::DriverConsole>(ravik->Registry, ravik->Cluster(), driver::Cfg().Cluster.Name);
    options.token = ops.Token;
    options.certPem = ops.TlsCertPem;
    options.keyPem = ops.TlsKeyPem;
    if (auto failed = listener->start(ops.Host, ops.Port, std::move(options)))
      logger::Errorf("运维接口启动失败: {}", *failed);
    else
      logger::Infof("运维接口启动: 地址={}://{}:{}", ops.TlsCertPem.empty() ? "http" : "https", ops.Host,
                    listener->port());
  }
  app->Start(ravik);
}
