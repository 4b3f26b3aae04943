#include "services/ravik_driver.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "common/localtime.h"
#include "logger/logger.h"

namespace services {

namespace {

// "03-07 14:05:09": the local time in the stop lines.
std::string stopLineTime() { return common::formatLocalNow("%m-%d %H:%M:%S"); }

}  // namespace

RavikDriver::RavikDriver() = default;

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

common::Result<driver::Value> RavikDriver::Run(const common::Context&, driver::App&, const entity::Command&) {
  return common::fail("ravik驱动: 命令执行尚未实现");
}

common::Result<std::string> RavikDriver::Schema(const common::Context&, driver::App&) { return std::string(); }

common::Status RavikDriver::Start(const common::Context& ctx, driver::App&, const std::string&) {
  std::lock_guard lock(configMu_);
  logger::WithContext(ctx).Infof("ravik驱动启动！");
  return common::fail("ravik驱动: 设备配置尚未实现");
}

common::Status RavikDriver::Stop(const common::Context&, driver::App&) {
  logger::Infof("ravik驱动重启开始！");
  std::thread([] {
    std::printf("进入退出协程开始休眠,时间:%s \n", stopLineTime().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("休眠时间结束,时间:%s \n", stopLineTime().c_str());
    std::fflush(stdout);
    std::fflush(nullptr);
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
