// Runs the built ravik executable as a process and checks what it prints
// and how it ends.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "manager_sim.h"
#include "mosquitto.h"
#include "process.h"

using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace e2e_process {

const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";

// Meant for runs that end by themselves, since the result is looked at only after the process is
// done. Tests that need the process alive, to signal it or talk to it, build a Process directly.
testsupport::RunResult runRavik(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                std::chrono::milliseconds limit = 20s) {
  // The program path becomes argv[0], so callers pass flags only. args is a by-value copy, so the
  // insert leaves the caller's list alone.
  args.insert(args.begin(), kRavik);
  Process::Options opts;
  opts.argv = args;
  opts.env = env;
  return testsupport::run(opts, limit);
}

// Builds the YAML that gets a configuration past the identity checks. It ends in a newline so that
// callers can append more top-level keys. The quotes keep an empty argument an empty string
// instead of a YAML null: identity("s1", "", "n1") gives id: "". Values are not escaped, so they
// must hold no double quote or backslash.
std::string identity(const std::string& serviceId = "s1", const std::string& driverId = "d1",
                     const std::string& driverName = "n1") {
  return "serviceId: \"" + serviceId + "\"\ndriver:\n  id: \"" + driverId + "\"\n  name: \"" + driverName + "\"\n";
}

TEST(RavikProcess, HelpAndFlagErrors) {
  // Usage text is expected on stderr even though asking for help is a success with status 0.
  auto help = runRavik({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("--project string     项目id (default \"default\")"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("--config string      配置文件 (default \"./etc/\")"), std::string::npos);

  auto unknown = runRavik({"--bogus"});
  EXPECT_EQ(unknown.status, 2);
  // rfind with position 0 can match only at the start, so this is a starts-with test. The message
  // has to come first, and the usage text checked next follows it.
  EXPECT_EQ(unknown.err.rfind("unknown flag: --bogus\n", 0), 0u) << unknown.err;
  EXPECT_NE(unknown.err.find("--serviceId string   服务id"), std::string::npos);
}

// --version is answered before the flags are read: whatever else is on the
// command line, and with no configuration anywhere.
TEST(RavikProcess, VersionComesBeforeTheFlags) {
  // The whole output must match, so one extra line fails the test. "ravik 1.2.3 (commit
  // 0123abc-dirty)" with its newline passes, while "unknown-dirty" does not, because the suffix
  // belongs to the hash branch only.
  const std::regex versionLine(R"(ravik \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,}(-dirty)?|unknown)\)\n)");
  // The additions would each fail without --version: an unknown flag ends with 2, and a directory
  // without a configuration ends with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--bogus", "--version"}, {"--config", "/nonexistent/", "--version"}}) {
    auto r = runRavik(args);
    EXPECT_EQ(r.status, 0) << args.front();
    EXPECT_TRUE(std::regex_match(r.out, versionLine)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Status 1 is also what StartUpFailures expects when no configuration is found. No --config is
  // given here, so the default ./etc/ applies and the result depends on the working directory.
  auto afterDashes = runRavik({"--", "--version"});
  EXPECT_EQ(afterDashes.status, 1) << "after -- it is an argument, not a flag";
}

// In these cases, errors in reading or decoding the configuration end with 1, and values refused
// afterwards, such as an empty id or an unknown queue type, end with 2. An out-of-range queue port
// counts as a decoding error.
TEST(RavikProcess, StartUpFailures) {
  struct Case {
    const char* name;
    std::string file;  // empty: no configuration file at all
    int status;
    // Compared as a prefix only, so text that varies after it, such as the temporary directory,
    // does not matter.
    std::string errStart;
  };
  const Case cases[] = {
      {"no configuration file", "", 1, "读取配置错误,Config File \"config\" Not Found in"},
      {"malformed yaml", "serviceId: [x\n", 1, "读取配置错误,While parsing config:"},
      {"wrong type", identity() + "driverGrpc:\n  port: many\n", 1, "配置解析错误: cannot parse 'driverGrpc.port'"},
      {"bad duration", identity() + "mq:\n  timeout: 1y\n", 1, "配置解析错误: error decoding 'mq.timeout'"},
      {"service id checked first", identity("", "", ""), 2, "服务id不能为空"},
      {"empty driver name", identity("s1", "d1", ""), 2, "驱动id或name不能为空"},
      {"empty driver id", identity("s1", "", "n1"), 2, "驱动id或name不能为空"},
      {"unknown queue type", identity() + "mq:\n  type: amqp\n", 2, "初始化消息队列错误,未知mq类型"},
      {"empty queue type", identity() + "mq:\n  type: \"\"\n", 2, "初始化消息队列错误,未知mq类型"},
      {"queue port out of range", identity() + "mq:\n  mqtt:\n    port: 70000\n", 1,
       "配置解析错误: 'mq.mqtt.port' must be a port from 0 to 65535, got 70000\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so the case without a file cannot pick up the one written
    // before it.
    TempDir dir;
    if (!c.file.empty()) dir.write("config.yaml", c.file);
    auto r = runRavik({"--config", dir.path()});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.name << "\n" << r.err;
  }
}

TEST(RavikProcess, QueueConnectionRefusedAbortsStart) {
  TempDir dir;
  // Nothing is started on this port, so the connection is refused at once. No mq.type is set
  // either, which shows that the MQTT settings are used by default.
  int port = testsupport::freePort();
  dir.write("config.yaml", identity() + "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port) + "\n");
  auto r = runRavik({"--config", dir.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("初始化消息队列错误,", 0), 0u) << r.err;
}

// A unit port out of range fails the start request instead of opening
// another port, and the next start request tries the listener again.
TEST(RavikProcess, UnitPortOutOfRangeFailsTheStartRequest) {
  // One value above and one below the valid range. Unlike mq.mqtt.port, this setting gets through
  // configuration decoding and fails only when the port is to be opened.
  for (const int port : {70000, -1}) {
    testsupport::Mosquitto broker;
    managersim::ManagerSim::Options m;
    m.startDocument = R"({"id":"drv","tables":[]})";
    managersim::ManagerSim manager(m);
    ASSERT_TRUE(manager.start());
    TempDir dir;
    dir.write("config.yaml", identity() + "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(manager.port()) +
                                 "\n  waitTime: 200ms\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                                 std::to_string(broker.port()) + "\nserver:\n  port: " + std::to_string(port) + "\n");
    Process::Options opts;
    opts.argv = {kRavik, "--config", dir.path()};
    // Declared after the broker, the manager and the directory, so it is destroyed before the
    // things it uses.
    Process p(opts);
    // Doubled braces are fmt's escape for literal ones, and the single pair takes the port: 70000
    // gives "address 70000: invalid port".
    const std::string refused = fmt::format(
        R"({{"code":400,"error":"net.Listen err:listen tcp: address {}: invalid port","result":null}})", port);
    // The test does not send start-1 itself; only start-2 below is sent by hand, with the same
    // document.
    auto first = manager.waitAnswer("StartStream", "start-1", 20s);
    ASSERT_TRUE(first) << p.stdoutText();
    EXPECT_EQ(first->message, refused);
    ASSERT_TRUE(manager.sendStart("start-2", m.startDocument));
    auto second = manager.waitAnswer("StartStream", "start-2", 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message, refused);
    // A refused start request must not end the process.
    EXPECT_TRUE(p.running());
  }
}

// The debug dump of the configuration shows which source won, and that the
// passwords never reach the log.
TEST(RavikProcess, EnvironmentBeatsFileAndFlagBeatsEnvironment) {
  TempDir dir;
  // The amqp type is refused during start-up, so the process ends by itself with status 2 and no
  // broker is needed.
  dir.write("config.yaml",
            identity() +
                "project: fileProject\ngroupId: fileGroup\nlog:\n  level: 5\n"
                "mq:\n  type: amqp\n  mqtt:\n    password: topsecret\n  rabbit:\n    password: alsosecret\n");
  // project is set in the file and the environment, groupId in the file, the environment and the
  // flag. The expected winners are therefore envProject and flagGroup.
  auto r = runRavik({"--config", dir.path(), "--groupId", "flagGroup"},
                    {{"PROJECT", "envProject"}, {"GROUPID", "envGroup"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Project:envProject"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GroupID:flagGroup"), std::string::npos) << r.out;
  // The service name is put together from the project, service id and driver id, so it must be
  // derived after the environment has been applied.
  EXPECT_NE(r.out.find("Syslog:{ServiceName:envProject-s1-d1 ProjectId:envProject}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"msg\":\"配置: {ServiceID:s1"), std::string::npos) << r.out;
  // These absences prove something only because the checks above found the dump in the same
  // output.
  EXPECT_EQ(r.out.find("topsecret"), std::string::npos);
  EXPECT_EQ(r.out.find("alsosecret"), std::string::npos);
}

TEST(RavikProcess, RunsUntilSigtermAndExitsZero) {
  testsupport::Mosquitto broker;
  TempDir dir;
  // No driver manager listens on the driverGrpc port, so the process has to stay up without one.
  dir.write("config.yaml",
            identity() +
                "log:\n  level: 5\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(testsupport::freePort()) +
                "\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n");
  Process::Options opts;
  opts.argv = {kRavik, "--config", dir.path()};
  Process p(opts);
  // A fixed pause, since the process must have connected to the broker before its output is read
  // below.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(p.running()) << p.stderrText() << p.stdoutText();
  EXPECT_NE(p.stdoutText().find("MQTT 已连接"), std::string::npos) << p.stdoutText();
  p.signal(SIGTERM);
  // Taken after the signal was sent, so the measured time can fall slightly short of the full
  // second; hence the bound of 900ms.
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(10s), 0) << p.stderrText();
  // The exit task ends the process a second after the stop, once it has
  // printed its two lines.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 900ms);
  std::string out = p.stdoutText();
  // The first record names the version and commit.
  EXPECT_EQ(out.find("{\"time\":"), 0u) << out;
  // Cutting at the first newline ties the check to the first record instead of the whole output.
  EXPECT_NE(out.substr(0, out.find('\n')).find("\"msg\":\"启动: 版本="), std::string::npos) << out;
  // Each label must be followed by month-day and time, a space and a newline, as in "03-07
  // 12:00:00 ".
  for (const char* line : {"进入退出协程开始休眠,时间:", "RETURN前,时间:", "休眠时间结束,时间:"})
    EXPECT_TRUE(std::regex_search(out, std::regex(std::string(line) + R"(\d{2}-\d{2} \d{2}:\d{2}:\d{2} \n)")))
        << line << "\n" << out;
  // A missing second text would give npos and pass this comparison, so it relies on the loop above
  // having found both.
  EXPECT_LT(out.find("进入退出协程开始休眠"), out.find("休眠时间结束")) << out;
  EXPECT_NE(out.find("\"msg\":\"关闭服务: 信号=terminated\""), std::string::npos) << out;
}

TEST(RavikProcess, SigintStopsTooAndPprofServes) {
  testsupport::Mosquitto broker;
  TempDir dir;
  int pprofPort = testsupport::freePort();
  dir.write("config.yaml",
            identity() + "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(pprofPort) +
                "\"\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(testsupport::freePort()) +
                "\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker.port()) + "\n");
  Process::Options opts;
  opts.argv = {kRavik, "--config", dir.path()};
  Process p(opts);
  // The request below is tried only once, so the port has to be listening first.
  ASSERT_TRUE(testsupport::waitForPort(pprofPort, 5s)) << p.stdoutText() << p.stderrText();
  Process::Options get;
  // /dev/tcp is a bash feature, so plain sh will not do. Descriptor 3 carries both directions,
  // printf expands the \r\n escapes, and cat returns only when the server closes the connection,
  // which HTTP/1.0 without keep-alive leads to.
  get.argv = {"bash", "-c",
              "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(pprofPort) +
                  "; printf 'GET /debug/pprof/status HTTP/1.0\\r\\n\\r\\n' >&3; cat <&3"};
  auto page = testsupport::run(get);
  EXPECT_NE(page.out.find("VmRSS"), std::string::npos) << page.out;
  EXPECT_NE(p.stdoutText().find("pprof启动: 地址=127.0.0.1:" + std::to_string(pprofPort)), std::string::npos);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
}

// The whole process against the driver-manager stand-in: the session opens
// its seven streams, requests reach the driver and are answered, and a stop
// signal still ends the process cleanly.
TEST(RavikProcess, ServesTheDriverManagerUntilStopped) {
  testsupport::Mosquitto broker;
  managersim::ManagerSim manager({});
  ASSERT_TRUE(manager.start());
  TempDir dir;
  dir.write("config.yaml", identity() + "driverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(manager.port()) +
                               "\n  waitTime: 200ms\n  health:\n    requestTime: 1s\n"
                               "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                               std::to_string(broker.port()) + "\n");
  Process::Options opts;
  opts.argv = {kRavik, "--config", dir.path()};
  Process p(opts);
  // The requests below travel over these streams, so all seven must be open first.
  ASSERT_TRUE(manager.waitOpenStreams(7, 15s)) << p.stdoutText() << p.stderrText();

  ASSERT_TRUE(manager.sendSchema("schema-1"));
  auto schema = manager.waitAnswer("SchemaStream", "schema-1", 10s);
  ASSERT_TRUE(schema) << p.stdoutText();
  EXPECT_EQ(schema->message, "{\"code\":200,\"error\":\"\",\"result\":\"\"}");

  driver::BatchRunRequest batch;
  batch.set_request("batch-1");
  batch.set_tableid("T");
  batch.add_id("D");
  ASSERT_TRUE(manager.sendBatchRun(batch));
  auto batchAnswer = manager.waitAnswer("BatchRunStream", "batch-1", 10s);
  ASSERT_TRUE(batchAnswer);
  // An operation that is not implemented still gets an answer under its own request id, with code
  // 400 and a null result.
  EXPECT_EQ(batchAnswer->message, "{\"code\":400,\"error\":\"未实现\",\"result\":null}");

  // An operation that aborts is answered with its text; the process goes on.
  driver::Debug debug;
  debug.set_request("debug-1");
  ASSERT_TRUE(manager.sendDebug(debug));
  auto debugAnswer = manager.waitAnswer("DebugStream", "debug-1", 10s);
  ASSERT_TRUE(debugAnswer);
  EXPECT_NE(debugAnswer->message.find("\"code\":400"), std::string::npos) << debugAnswer->message;
  EXPECT_NE(debugAnswer->message.find("implement me"), std::string::npos) << debugAnswer->message;
  // A second schema request after the aborted one shows that the session still serves requests.
  ASSERT_TRUE(manager.sendSchema("schema-2"));
  EXPECT_TRUE(manager.waitAnswer("SchemaStream", "schema-2", 10s));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0) << p.stderrText();
  // The manager may notice the closed streams a little after the process has ended, so the count
  // is polled for up to 10s. The loop also ends at the deadline, and only the check after it tells
  // the two apart.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (manager.openStreams() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager.openStreams(), 0);
}

}  // namespace e2e_process
