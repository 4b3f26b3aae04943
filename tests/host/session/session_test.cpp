// Connection lifetime and health check against the manager stand-in.

#include "fixture.h"
#include "metrics/metrics.h"

namespace sessiontest {
namespace {

driver::HealthCheckResponse healthOf(driver::HealthCheckResponse::ServingStatus s) {
  driver::HealthCheckResponse r;
  r.set_status(s);
  return r;
}

TEST_F(SessionTest, HealthRequestCarriesTheIdentityAndServingKeepsTheConnection) {
  connect();
  ASSERT_TRUE(sim->waitHealthCalls(5, 5s));
  auto req = sim->lastHealthRequest();
  EXPECT_EQ(req.service(), "s1");
  EXPECT_EQ(req.projectid(), "p1");
  EXPECT_EQ(req.driverid(), "d1");
  EXPECT_EQ(sim->openings("RunStream"), 1);
  EXPECT_TRUE(logs.waitFor("健康检查: 正常", 5, 2s));
  // With W = 100 ms and R = 3 the stream count is checked every 300 ms.
  EXPECT_TRUE(logs.waitFor("健康检查: 找到流数量=7", 1, 3s));
  EXPECT_EQ(logs.errorRecords(), 0);
}

TEST_F(SessionTest, ServingWithErrorEntriesLogsEachAndKeepsTheConnection) {
  startSim();
  auto resp = healthOf(driver::HealthCheckResponse::SERVING);
  auto* e1 = resp.add_errors();
  e1->set_code(driver::Error::Run);
  e1->set_message("指令队列满");
  auto* e2 = resp.add_errors();
  e2->set_code(driver::Error::Health);
  e2->set_message("x");
  sim->setHealth(resp);
  startClient();
  ASSERT_TRUE(sim->waitHealthCalls(3, 5s));
  EXPECT_TRUE(logs.waitFor("健康检查: code=Run,错误=指令队列满", 2, 3s));
  EXPECT_GE(logs.count("健康检查: code=Health,错误=x"), 1);
  EXPECT_EQ(sim->openings("RunStream"), 1);
}

TEST_F(SessionTest, NotServingForeverKeepsTheConnectionWithoutErrors) {
  startSim();
  sim->setHealth(healthOf(driver::HealthCheckResponse::NOT_SERVING));
  startClient();
  ASSERT_TRUE(sim->waitOpenStreams(7, 5s));
  ASSERT_TRUE(sim->waitHealthCalls(8, 5s));
  EXPECT_EQ(sim->openings("RunStream"), 1);
  EXPECT_EQ(logs.errorRecords(), 0);
  EXPECT_EQ(logs.count("健康检查: 正常"), 0);
}

TEST_F(SessionTest, ServiceUnknownGivesTheConnectionUpWithoutRetries) {
  startSim();
  sim->setHealth(healthOf(driver::HealthCheckResponse::SERVICE_UNKNOWN));
  startClient();
  // Every connection makes one health call, is given up, and is made anew.
  ASSERT_TRUE(sim->waitOpenings("RunStream", 3, 5s));
  EXPECT_GE(logs.count("健康检查: 服务端未找到本驱动服务"), 2);
  EXPECT_EQ(logs.count("健康检查: 健康检查第 1 次错误"), 0);
  EXPECT_EQ(logs.count("健康检查: 停止"), 0);
  int connections = logs.count("连接driver: 配置={Host:127.0.0.1 Port:" + std::to_string(sim->port()) +
                               " Health:{RequestTime:1s Retry:3} WaitTime:100ms Timeout:5s Limit:4}");
  EXPECT_GE(connections, 2);
  EXPECT_LE(sim->healthCalls(), connections);
}

TEST_F(SessionTest, ManagerGoneAndBackLogsFourAttemptsAndReconnects) {
  connect();
  int port = sim->port();
  sim->shutdown();
  // Attempts 1 to 4, then the connection is closed and made again.
  ASSERT_TRUE(logs.waitFor("健康检查: 健康检查第 4 次错误", 1, 10s));
  for (int k = 1; k <= 4; ++k) EXPECT_GE(logs.count("健康检查: 健康检查第 " + std::to_string(k) + " 次错误"), 1) << k;
  EXPECT_EQ(logs.count("健康检查: 健康检查第 5 次错误"), 0);
  auto failed = logs.withMsg("健康检查: 健康检查第 1 次错误");
  EXPECT_FALSE(failed[0].value("detail", "").empty());
  EXPECT_EQ(failed[0].value("module", ""), "健康检查");
  // Every supervisor saw its stream end and ended with the connection.
  for (const char* prefix : {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"}) {
    EXPECT_TRUE(logs.waitFor(std::string(prefix) + ": 通过上下文关闭stream检查", 1, 5s)) << prefix;
    EXPECT_GE(logs.count(std::string(prefix) + ": stream创建错误"), 1) << prefix;
  }

  managersim::ManagerSim::Options opts;
  opts.listen = "127.0.0.1:" + std::to_string(port);
  sim = std::make_unique<managersim::ManagerSim>(opts);
  ASSERT_TRUE(sim->start());
  EXPECT_TRUE(sim->waitOpenStreams(7, 10s));
  ASSERT_TRUE(sim->sendRun(runRequest("after", "t", "d", "{}")));
  EXPECT_EQ(answer("RunStream", "after"), R"({"code":200,"error":"","result":null})");
}

TEST_F(SessionTest, RefusedStreamMakesTheSessionRebuildAtTheStreamCountCheck) {
  managersim::ManagerSim::Options opts;
  opts.refuse = {"DebugStream"};
  startSim(opts);
  startClient();
  ASSERT_TRUE(logs.waitFor("健康检查: 找到流数量不匹配,应为=7,实际为=6", 1, 5s));
  EXPECT_TRUE(sim->waitOpenings("RunStream", 2, 5s));
  EXPECT_GE(logs.count("调试: stream创建错误"), 1);
}

TEST_F(SessionTest, RetryZeroMakesOneAttemptAndChecksStreamsEveryCycle) {
  startSim();
  startClient([](driver::ManagerSession::Settings& s) { s.grpc.Health.Retry = 0; });
  ASSERT_TRUE(sim->waitOpenStreams(7, 5s));
  // The count is checked from the first cycle on; a count taken while the
  // streams were still opening gives the connection up, which is fine here:
  // what matters is that checks happen on every cycle.
  ASSERT_TRUE(logs.waitFor("健康检查: 开始", 4, 5s));
  EXPECT_GE(logs.count("健康检查: 找到流数量=7"), 2);
}

TEST_F(SessionTest, StopWhileWaitingDoesNotReconnectAndJoinsEverything) {
  startSim();
  sim->setHealth(healthOf(driver::HealthCheckResponse::SERVICE_UNKNOWN));
  startClient([](driver::ManagerSession::Settings& s) { s.grpc.WaitTime = 2s; });
  ASSERT_TRUE(logs.waitFor("健康检查: 服务端未找到本驱动服务", 1, 5s));
  // Once the supervisors have ended the session is in its 2 s pause before
  // the next connection.
  ASSERT_TRUE(logs.waitFor("httpProxy: 通过上下文关闭stream检查", 1, 2s));
  auto t0 = std::chrono::steady_clock::now();
  client->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(logs.count("停止驱动管理连接"), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim->openings("RunStream"), 1);
  EXPECT_EQ(client->streamCount(), 0);
}

TEST_F(SessionTest, StopWhileServingEndsStreamsAndHealthCheck) {
  connect();
  client->Stop();
  EXPECT_EQ(logs.count("健康检查: 停止"), 1);
  EXPECT_EQ(client->streamCount(), 0);
  for (int i = 0; i < 200 && sim->openStreams() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sim->openStreams(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim->openings("RunStream"), 1);
  client->Stop();  // a second stop does nothing
  EXPECT_EQ(logs.count("停止驱动管理连接"), 1);
}

TEST_F(SessionTest, UnreachableManagerIsRetriedUntilItAppears) {
  int port = testsupport::freePort();
  managersim::ManagerSim::Options opts;
  opts.listen = "127.0.0.1:" + std::to_string(port);
  sim = std::make_unique<managersim::ManagerSim>(opts);  // not started yet
  auto s = settingsFor(port);
  client = std::make_unique<driver::ManagerSession>(app, drv, s);
  client->start();
  ASSERT_TRUE(logs.waitFor("健康检查: 健康检查第 4 次错误", 1, 10s));
  ASSERT_TRUE(sim->start());
  EXPECT_TRUE(sim->waitOpenStreams(7, 10s));
}

// A stream whose manager cannot be reached never was open: no success line
// before its creation error, and it is not counted, neither by the session
// nor in the gauge. Once the manager is there all seven open and count.
TEST_F(SessionTest, StreamToAnUnreachableManagerIsNeitherReportedNorCountedOpen) {
  const double gaugeBefore = metrics::Metrics::get().streamsOpen.Value();
  int port = testsupport::freePort();
  managersim::ManagerSim::Options opts;
  opts.listen = "127.0.0.1:" + std::to_string(port);
  sim = std::make_unique<managersim::ManagerSim>(opts);  // not started yet
  client = std::make_unique<driver::ManagerSession>(app, drv, settingsFor(port));
  client->start();
  const char* prefixes[] = {"schema", "start", "执行指令", "写数据点", "批量执行指令", "调试", "httpProxy"};
  for (const char* prefix : prefixes) {
    // Two rounds of every supervisor, watched while they happen.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(logs.waitFor(std::string(prefix) + ": stream创建错误", round, 10s)) << prefix;
      EXPECT_EQ(client->streamCount(), 0);
      EXPECT_EQ(metrics::Metrics::get().streamsOpen.Value(), gaugeBefore);
    }
    EXPECT_EQ(logs.count(std::string(prefix) + ": stream连接成功"), 0) << prefix;
    auto failed = logs.withMsg(std::string(prefix) + ": stream创建错误");
    EXPECT_TRUE(failed[0].value("detail", "").starts_with("rpc error: code = Unavailable")) << failed[0].dump();
  }

  ASSERT_TRUE(sim->start());
  ASSERT_TRUE(sim->waitOpenStreams(7, 10s));
  for (const char* prefix : prefixes)
    EXPECT_TRUE(logs.waitFor(std::string(prefix) + ": stream连接成功", 1, 5s)) << prefix;
  EXPECT_EQ(client->streamCount(), 7);
  EXPECT_EQ(metrics::Metrics::get().streamsOpen.Value(), gaugeBefore + 7);
}

}  // namespace
}  // namespace sessiontest
