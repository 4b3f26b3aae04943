#pragma once
// The caller's side of the session for tests: a driver whose operations the
// test scripts, a minimal App, the process log captured in a file, and the
// manager stand-in on a loopback port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/config/config.h"
#include "host/contracts.h"
#include "host/entity/platform.h"
#include "host/session/manager_session.h"
#include "logger/logger.h"
#include "manager_sim.h"
#include "null_app.h"
#include "process.h"

namespace sessiontest {

using namespace std::chrono_literals;
using driver::Value;

// A driver whose operations do what the test sets; every call is recorded.
class TestDriver : public driver::Driver {
 public:
  using Op = std::function<common::Result<Value>(const common::Context&, const std::string& what)>;

  // Each handler is optional. An empty one makes its operation succeed with a default result, so a
  // test installs just what it wants to observe or make fail.
  std::function<common::Status(const common::Context&, const std::string&)> onStart;
  std::function<common::Result<Value>(const common::Context&, const entity::Command&)> onRun;
  std::function<common::Result<Value>(const common::Context&, const entity::Command&)> onWriteTag;
  std::function<common::Result<Value>(const common::Context&, const entity::BatchCommand&)> onBatchRun;
  std::function<common::Result<Value>(const common::Context&, const std::string&)> onDebug;
  std::function<common::Result<Value>(const common::Context&, const std::string&, const driver::Headers&,
                                      const std::string&)>
      onHttpProxy;
  std::function<common::Result<std::string>(const common::Context&)> onSchema;

  common::Result<Value> BatchRun(const common::Context& ctx, driver::App&, const entity::BatchCommand& cmd) override {
    record("BatchRun");
    // Without a handler the result is JSON null, which the answer shows as "result":null.
    return onBatchRun ? onBatchRun(ctx, cmd) : Value(nullptr);
  }
  common::Result<Value> Debug(const common::Context& ctx, driver::App&, const std::string& data) override {
    record("Debug");
    return onDebug ? onDebug(ctx, data) : Value(nullptr);
  }
  common::Result<Value> HttpProxy(const common::Context& ctx, driver::App&, const std::string& type,
                                  const driver::Headers& headers, const std::string& body) override {
    record("HttpProxy");
    return onHttpProxy ? onHttpProxy(ctx, type, headers, body) : Value(nullptr);
  }
  common::Result<Value> Run(const common::Context& ctx, driver::App&, const entity::Command& cmd) override {
    record("Run");
    return onRun ? onRun(ctx, cmd) : Value(nullptr);
  }
  common::Result<std::string> Schema(const common::Context& ctx, driver::App&) override {
    record("Schema");
    return onSchema ? onSchema(ctx) : std::string("{}");
  }
  common::Status Start(const common::Context& ctx, driver::App&, const std::string& config) override {
    record("Start");
    {
      // The lock ends with this block, before the handler runs. A handler that blocks or calls
      // starts() would otherwise hold up or deadlock on the same mutex.
      std::lock_guard lock(mu_);
      starts_.push_back(config);
    }
    return onStart ? onStart(ctx, config) : common::Status{};
  }
  // Not recorded, so calls("Stop") stays 0 however often the session stops the driver.
  common::Status Stop(const common::Context&, driver::App&) override { return {}; }
  common::Result<Value> WriteTag(const common::Context& ctx, driver::App&, const entity::Command& cmd) override {
    record("WriteTag");
    return onWriteTag ? onWriteTag(ctx, cmd) : Value(nullptr);
  }

  int calls(const std::string& op) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == op;
    return n;
  }
  // Returns a copy made under the lock, so the test can read it while further starts arrive.
  std::vector<std::string> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  // Takes the mutex itself and must not be called with it held, because std::mutex is not
  // recursive.
  void record(const std::string& op) {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> starts_;
};

// The App side is not exercised by the session; it only has to exist.
using TestApp = testsupport::NullApp;

// The process log of one test, written as JSON lines into a file.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("process.log")) {
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Output = "file";
    cfg.OutputFile = path_;
    logger::InitLogger(cfg);
  }
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    // The whole file is read anew, so the result covers what has been written up to this moment.
    std::string text = testsupport::readFile(path_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last line without a newline may still be half written. It is tried anyway, and if it
      // does not parse it is dropped below and picked up by a later call.
      if (end == std::string::npos) end = text.size();
      auto line = text.substr(pos, end - pos);
      if (!line.empty()) {
        // The false turns exceptions off; bad input comes back as a discarded value instead.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
      }
      pos = end + 1;
    }
    return out;
  }
  // Records whose message is exactly `msg`.
  std::vector<nlohmann::json> withMsg(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }
  int count(const std::string& msg) const { return static_cast<int>(withMsg(msg).size()); }
  // Waits for a total of n since the test began, not for n new records. To wait for a new one,
  // count first: with 3 present, ask for 4.
  bool waitFor(const std::string& msg, int n, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(msg) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the limit catches a record written during the last sleep.
    return count(msg) >= n;
  }
  int errorRecords() const {
    int n = 0;
    for (auto& r : records()) n += r.value("level", "") == "ERROR";
    return n;
  }

 private:
  // Must stay declared before path_, whose initialiser asks it for a file name.
  testsupport::TempDir dir_;
  std::string path_;
};

inline driver::ManagerSession::Settings settingsFor(int port) {
  driver::ManagerSession::Settings s;
  s.grpc.Host = "127.0.0.1";
  s.grpc.Port = port;
  s.grpc.WaitTime = 100ms;
  s.grpc.Health.RequestTime = 1s;
  s.grpc.Health.Retry = 3;
  s.grpc.Timeout = 5s;
  s.grpc.Limit = 4;
  s.serviceId = "s1";
  s.project = "p1";
  s.driverId = "d1";
  // Not ASCII, so the metadata test can tell hex encoding of the UTF-8 bytes from the plain name.
  s.driverName = "驱动器";
  return s;
}

// A session against the stand-in, started and stopped by the test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver::Cfg().SetGroupID("");
    // A start document with a debug switch changes this level, and an earlier test may have left
    // it lower.
    logger::SetLevel(5);
  }
  void TearDown() override {
    if (client) client->Stop();
    client.reset();
    if (sim) sim->shutdown();
  }

  void startSim(managersim::ManagerSim::Options opts = {}) {
    sim = std::make_unique<managersim::ManagerSim>(std::move(opts));
    ASSERT_TRUE(sim->start());
  }
  void startClient(std::function<void(driver::ManagerSession::Settings&)> tweak = nullptr) {
    auto s = settingsFor(sim->port());
    if (tweak) tweak(s);
    client = std::make_unique<driver::ManagerSession>(app, drv, s);
    client->start();
  }
  // The stand-in and the session with all seven streams open, on both
  // sides: the stand-in may see a stream before the session counts it.
  void connect(managersim::ManagerSim::Options opts = {}) {
    startSim(std::move(opts));
    startClient();
    ASSERT_TRUE(sim->waitOpenStreams(7, 5s));
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Gives up quietly after 5 s; a test that depends on the count checks it itself.
    while (client->streamCount() < 7 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string answer(const std::string& stream, const std::string& request) {
    auto a = sim->waitAnswer(stream, request, 5s);
    // A missing answer becomes a marker text, so a comparison fails readably instead of
    // dereferencing nothing.
    return a ? a->message : "<no answer>";
  }

  LogCapture logs;
  TestApp app;
  std::shared_ptr<TestDriver> drv = std::make_shared<TestDriver>();
  std::unique_ptr<managersim::ManagerSim> sim;
  std::unique_ptr<driver::ManagerSession> client;
};

// The serial number is derived from the request id: "r1" gives "sn-r1". The message's own id field
// holds the device, not the request.
inline driver::RunRequest runRequest(const std::string& id, const std::string& table, const std::string& device,
                                     const std::string& command) {
  driver::RunRequest r;
  r.set_request(id);
  r.set_tableid(table);
  r.set_id(device);
  r.set_serialno("sn-" + id);
  r.set_command(command);
  return r;
}

}  // namespace sessiontest
