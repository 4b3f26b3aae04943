// Operations of the built ravik process: /metrics and /units on the
// operations listener, and ravik-plan against what the driver really sends.
// One driver serves the whole file (units are registered ten seconds after
// their login); the cases run in order and the last one reconfigures it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "manager_sim.h"
#include "mosquitto.h"
#include "process.h"
#include "unit.h"

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";
const std::string kPlan = RAVIK_BINARY_DIR "/tools/plan/ravik-plan";

const std::string kGood = "13700000001";     // answers every request
const std::string kFailing = "13700000002";  // answers every request with an exception
const std::string kAbsent = "13700000003";   // never logs in; carries the document's mistakes
const std::string kRaw = "13700000099";      // two bare logins, no devices

// Every mistake ravik-plan warns about is in here, on the phone that never
// logs in or on devices that are never polled; the two units see only
// requests that work.
const std::string kDocument = R"({"id":"drv","tables":[
  {"id":"tp","device":{"settings":{"interval":1}},"devices":[
    {"id":"ok1","device":{"settings":{"phone":"13700000001","unit":1,"overWrite":true},"tags":[
      {"id":"a","dataType":"Int16BE","area":3,"offset":0},{"id":"b","dataType":"Int16BE","area":3,"offset":1},
      {"id":"d","dataType":"Int16BE","area":3,"offset":10},{"id":"c","dataType":"Boolean","area":1,"offset":3},
      {"id":"z","dataType":"Int16BE","area":5,"offset":0}]}},
    {"id":"bad","device":{"settings":{"phone":"13700000002","unit":1,"overWrite":true},"tags":[
      {"id":"e","dataType":"Int16BE","area":3,"offset":0}]}},
    {"id":"notags","device":{"settings":{"phone":"13700000003","unit":1,"overWrite":true},"tags":[]}}]},
  {"id":"tq","device":{"settings":{"interval":5}},"devices":[
    {"id":"bad","device":{"settings":{"phone":"13700000003","unit":2,"overWrite":true},"tags":[
      {"id":"n","dataType":"Int16BE","area":3,"offset":4,"length":-1},
      {"id":"m","dataType":"Int16BE","area":3,"offset":5}]}}]},
  {"id":"tn","devices":[{"id":"orphan","device":{"tags":[{"id":"o","dataType":"Int16BE","area":3,"offset":0}]}}]}
]})";

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { (void)::write(fd_, s.data(), s.size()); }

 private:
  int fd_;
  bool connected_ = false;
};

struct Environment {
  std::unique_ptr<testsupport::Mosquitto> broker;
  std::unique_ptr<managersim::ManagerSim> manager;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<Process> subscriber;
  std::unique_ptr<Process> ravik;
  int unitPort = 0, opsPort = 0;
  std::vector<std::unique_ptr<RawConnection>> raw;

  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  std::FILE* frameFile = nullptr;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  std::chrono::system_clock::time_point started;

  std::string frames() const { return testsupport::readFile(dir->file("frames.log")); }
  std::string messages() const { return testsupport::readFile(dir->file("messages.log")); }

  void startUnit(const std::string& phone, const std::string& map, unitsim::Fault fault = {}) {
    unitsim::UnitOptions o;
    o.port = static_cast<uint16_t>(unitPort);
    o.phone = phone;
    o.registers = *unitsim::RegisterMap::fromJson(map);
    o.fault = fault;
    o.reconnect = 300ms;
    o.log = std::make_shared<unitsim::FrameLog>(frameFile);
    auto unit = std::make_shared<unitsim::Unit>(asio::make_strand(io), o);
    unit->start();
    units.push_back(unit);
  }
};

Environment* env = nullptr;

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

std::string get(const std::string& path, int port = 0) {
  httplib::Client cli("127.0.0.1", port ? port : env->opsPort);
  cli.set_connection_timeout(2);
  auto res = cli.Get(path.c_str());
  return res && res->status == 200 ? res->body : std::string();
}

// One sample of the exposition: `name{labels}` exactly as written, or -1.
double sample(const std::string& text, const std::string& series) {
  for (size_t at = text.find(series + " "); at != std::string::npos; at = text.find(series + " ", at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    return std::stod(text.substr(at + series.size() + 1));
  }
  return -1;
}

std::string exchanges(const std::string& function, const std::string& outcome) {
  return fmt::format(R"(ravik_exchanges_total{{function="{}",outcome="{}"}})", function, outcome);
}

// The distinct request frames a phone's unit received.
std::set<std::string> framesOf(const std::string& phone) {
  std::set<std::string> out;
  std::istringstream in(env->frames());
  const std::string marker = " " + phone + " rx ";
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(marker); at != std::string::npos) out.insert(line.substr(at + marker.size()));
  return out;
}

size_t framesCount(const std::string& phone, const std::string& function) {
  size_t n = 0;
  std::istringstream in(env->frames());
  const std::string marker = " " + phone + " rx 01 " + function + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find(marker) != std::string::npos) ++n;
  return n;
}

size_t linesWith(const std::string& text, const std::regex& re) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

testsupport::RunResult plan(std::vector<std::string> args, const std::string& document) {
  const std::string path = env->dir->file("plan-input.json");
  env->dir->write("plan-input.json", document);
  Process::Options o;
  o.argv = {kPlan};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(path);
  return testsupport::run(o, 20s);
}

class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Environment();
    env->broker = std::make_unique<testsupport::Mosquitto>();
    env->dir = std::make_unique<TempDir>();
    env->unitPort = testsupport::freePort();
    env->opsPort = testsupport::freePort();

    Process::Options sub;
    sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(env->broker->port()), "-v",
                "-t", "data/#", "-t", "logs/#"};
    sub.stdoutPath = env->dir->file("messages.log");
    env->subscriber = std::make_unique<Process>(sub);
    ASSERT_TRUE(waitFor([] { return env->subscriber->running(); }, 2s));
    std::this_thread::sleep_for(300ms);  // subscribed before anything is published

    managersim::ManagerSim::Options m;
    m.startDocument = kDocument;
    env->manager = std::make_unique<managersim::ManagerSim>(m);
    ASSERT_TRUE(env->manager->start());

    env->dir->write("config.yaml",
                    fmt::format("serviceId: s1\ndriver:\n  id: d1\n  name: n1\nlog:\n  level: 5\n"
                                "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
                                "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
                                "server:\n  port: {}\n  loginTimeout: 2s\n  trace: false\n"
                                "metrics:\n  enable: true\n  port: {}\n",
                                env->manager->port(), env->broker->port(), env->unitPort, env->opsPort));
    env->started = std::chrono::system_clock::now();
    Process::Options r;
    r.argv = {kRavik, "--config", env->dir->path()};
    env->ravik = std::make_unique<Process>(r);
    auto started = env->manager->waitAnswer("StartStream", "start-1", 20s);
    ASSERT_TRUE(started) << env->ravik->stdoutText();
    ASSERT_TRUE(testsupport::waitForPort(env->unitPort, 5s));
    ASSERT_TRUE(testsupport::waitForPort(env->opsPort, 5s));

    env->frameFile = std::fopen(env->dir->file("frames.log").c_str(), "a");
    env->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(env->io.get_executor());
    env->ioThread = std::thread([] { env->io.run(); });
    env->startUnit(kGood, R"({"1":{"holding":{"0":[1,2,0,0,0,0,0,0,0,0,11],"5":[0]},"coils":{"3":[1]}}})");
    env->startUnit(kFailing, R"({"1":{"holding":{"0":[1]}}})", unitsim::Fault{unitsim::Fault::Kind::Exception});
    // Two logins of one phone: the second replaces the first.
    for (int i = 0; i < 2; ++i) {
      env->raw.push_back(std::make_unique<RawConnection>(env->unitPort));
      env->raw.back()->send(kRaw);
      std::this_thread::sleep_for(200ms);
    }
    // One login that ends before sending anything, one that sends nothing.
    { RawConnection gone(env->unitPort); }
    env->raw.push_back(std::make_unique<RawConnection>(env->unitPort));
  }

  static void TearDownTestSuite() {
    for (auto& u : env->units) u->stop();
    env->work.reset();
    env->io.stop();
    env->ioThread.join();
    std::fclose(env->frameFile);
    delete env;
    env = nullptr;
  }
};

// ravik-plan and the driver read the same document: every request the plan
// lists for a unit is a frame that unit receives, and it receives no other.
TEST_F(Operations, PlanListsExactlyTheRequestsTheUnitsReceive) {
  auto r = plan({"--json"}, kDocument);
  ASSERT_EQ(r.status, 0) << r.err;
  const json p = json::parse(r.out);
  std::map<std::string, std::set<std::string>> planned;
  for (const auto& phone : p["phones"])
    for (const auto& d : phone["devices"])
      for (const auto& req : d["requests"]) planned[phone["phone"]].insert(req["frame"].get<std::string>());
  ASSERT_EQ(planned[kGood].size(), 2u);  // holding 0..10, coil 3; area 5 is never asked for
  ASSERT_EQ(planned[kFailing].size(), 1u);

  for (const auto& phone : {kGood, kFailing}) {
    ASSERT_TRUE(waitFor([&] { return framesOf(phone).size() >= planned[phone].size(); }, 25s)) << phone;
    std::this_thread::sleep_for(1200ms);  // one more run: nothing else comes
    EXPECT_EQ(framesOf(phone), planned[phone]) << phone;
  }

  std::set<std::string> kinds;
  for (const auto& w : p["warnings"]) kinds.insert(w["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"no-area", "bad-length", "no-phone", "duplicate-id", "no-tags",
                                          "mixed-interval"}));
}

// The shipped example through a second driver: the frames its three units
// receive are exactly the ones ravik-plan lists for them, the silent
// station's request included.
TEST_F(Operations, PlanOfTheExampleIsWhatTheDriverSends) {
  const std::string example = testsupport::readFile(RAVIK_SOURCE_DIR "/examples/start.json");
  auto r = plan({"--json"}, example);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::set<std::string>> planned;
  const json p = json::parse(r.out);
  for (const auto& phone : p["phones"])
    for (const auto& d : phone["devices"])
      for (const auto& req : d["requests"]) planned[phone["phone"]].insert(req["frame"].get<std::string>());
  ASSERT_EQ(planned.size(), 3u);

  managersim::ManagerSim::Options m;
  m.startDocument = example;
  managersim::ManagerSim manager(m);
  ASSERT_TRUE(manager.start());
  TempDir dir;
  const int unitPort = testsupport::freePort();
  // A project of its own, so that its messages stay apart from the first driver's.
  dir.write("config.yaml", fmt::format("serviceId: s3\nproject: example\ndriver:\n  id: d3\n  name: n3\n"
                                       "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
                                       "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
                                       "server:\n  port: {}\n  trace: false\n",
                                       manager.port(), env->broker->port(), unitPort));
  Process::Options o;
  o.argv = {kRavik, "--config", dir.path()};
  Process ravik(o);
  ASSERT_TRUE(manager.waitAnswer("StartStream", "start-1", 20s)) << ravik.stdoutText();
  ASSERT_TRUE(testsupport::waitForPort(unitPort, 5s));
  // Every station of the example answers except 9, which the example keeps silent.
  const std::string map = R"({"1":{"holding":{"0":[1,2,3,4]},"input":{"0":[1,2]},"coils":{"0":[1,0]}},
                              "2":{"holding":{"0":[1,2,3,4]},"input":{"0":[1,2,3,4]},"coils":{"0":[1,0]}}})";
  const int savedPort = env->unitPort;
  env->unitPort = unitPort;
  for (const auto& [phone, frames] : planned) env->startUnit(phone, map);
  env->unitPort = savedPort;

  for (const auto& [phone, frames] : planned) {
    ASSERT_TRUE(waitFor([&] { return framesOf(phone).size() >= frames.size(); }, 30s)) << phone;
    EXPECT_EQ(framesOf(phone), frames) << phone;
  }
  std::this_thread::sleep_for(3s);  // another run of each: still nothing else
  for (const auto& [phone, frames] : planned) EXPECT_EQ(framesOf(phone), frames) << phone;
}

TEST_F(Operations, PlanExitStatusesAndTextForm) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string document;
    int status;
    const char* shows;  // in standard output, or standard error for status 1
  };
  const std::string example = testsupport::readFile(RAVIK_SOURCE_DIR "/examples/start.json");
  const std::vector<Case> cases = {
      {"the example, text", {}, example, 0, "phone 13800000001  every 2 s  2 device(s)"},
      {"a block per data type", {}, example, 0, "fn  3 start     0 qty    2  [flowTemp]  01 03 00 00 00 02 c4 0b"},
      // The example's meters ask for 5 s beside pumps of 3 s on one unit.
      {"the example's warning with --strict", {"--strict"}, example, 3,
       "[mixed-interval] phone 13800000002: its devices ask for intervals 3, 5; all are polled every 3 s"},
      {"warnings without --strict", {}, kDocument, 0, "[duplicate-id] device id bad is in several tables: tp, tq"},
      {"warnings with --strict", {"--strict"}, kDocument, 3, "[mixed-interval] phone 13700000003"},
      {"not JSON", {}, "{\"tables\":[", 1, "does not parse"},
      {"wrong type", {}, R"({"tables":[{"id":"t","devices":[{"id":"d","device":{"settings":{"unit":"one"}}}]}]})", 1,
       "does not parse"},
  };
  for (const auto& c : cases) {
    auto r = plan(c.args, c.document);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_NE((c.status == 1 ? r.err : r.out).find(c.shows), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
}

TEST_F(Operations, UnitsShowsEachUnitWithItsLastPollAndError) {
  json units;
  ASSERT_TRUE(waitFor(
      [&] {
        units = json::parse(get("/units"), nullptr, false);
        if (!units.is_object() || units["units"].size() != 3) return false;
        return units["units"][0]["lastPollOutcome"] == "ok" && units["units"][1]["lastPollOutcome"] == "failed";
      },
      25s))
      << units.dump();
  const auto& list = units["units"];
  EXPECT_EQ(list[0]["phone"], kGood);
  EXPECT_EQ(list[1]["phone"], kFailing);
  EXPECT_EQ(list[2]["phone"], kRaw);

  const auto& good = list[0];
  EXPECT_EQ(good["devices"], json::parse(R"([{"id":"ok1","table":"tp"}])"));
  EXPECT_EQ(good["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << good;
  EXPECT_GT(good["exchangesOk"].get<int>(), 0);
  EXPECT_EQ(good["exchangesFailed"], 0);
  EXPECT_EQ(good["lastError"], "");
  EXPECT_TRUE(good["lastPollTime"].is_string());

  const auto& failing = list[1];
  EXPECT_EQ(failing["exchangesOk"], 0);
  EXPECT_GT(failing["exchangesFailed"].get<int>(), 0);
  EXPECT_NE(failing["lastError"].get<std::string>().find("exception"), std::string::npos) << failing;

  EXPECT_EQ(list[2]["devices"], json::array());
  EXPECT_TRUE(list[2]["lastPollTime"].is_null());

  const json one = json::parse(get("/units?phone=" + kFailing));
  ASSERT_EQ(one["units"].size(), 1u);
  EXPECT_EQ(one["units"][0]["phone"], kFailing);
  EXPECT_EQ(json::parse(get("/units?phone=nobody"))["units"], json::array());

  EXPECT_EQ(sample(get("/metrics"), "ravik_units_connected"), 3);
}

// After polls, a command, a failing station and a reconfiguration that ends
// the polling, every figure equals what the units and the broker saw.
TEST_F(Operations, MetricsCountWhatHappened) {
  driver::RunRequest req;
  req.set_request("run-1");
  req.set_tableid("tp");
  req.set_id("ok1");
  req.set_command(R"({"id":"c1","ops":[{"area":"register","dataType":"Int16BE","offset":5,"Value":77,"single":true}]})");
  ASSERT_TRUE(env->manager->sendRun(req));
  auto answer = env->manager->waitAnswer("RunStream", "run-1", 30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, R"({"code":200,"error":"","result":null})");

  // No devices: poll jobs end, connections close, nothing more is read.
  ASSERT_TRUE(env->manager->sendStart("start-2", R"({"id":"drv","tables":[]})"));
  ASSERT_TRUE(env->manager->waitAnswer("StartStream", "start-2", 30s));
  std::this_thread::sleep_for(1500ms);

  const std::string m = get("/metrics");
  ASSERT_FALSE(m.empty());
  const size_t goodReads = framesCount(kGood, "03"), failingReads = framesCount(kFailing, "03");
  ASSERT_GT(goodReads, 1u);
  ASSERT_GT(failingReads, 1u);

  // Exchanges: each request frame a unit received is one exchange.
  const double holdingOk = sample(m, exchanges("read_holding_registers", "ok"));
  const double holdingExc = sample(m, exchanges("read_holding_registers", "exception"));
  const double holdingConn = sample(m, exchanges("read_holding_registers", "connection_error"));
  EXPECT_EQ(holdingOk + holdingConn, static_cast<double>(goodReads));
  EXPECT_LE(holdingConn, 1) << "at most the run the reconfiguration cut short";
  EXPECT_EQ(holdingExc, static_cast<double>(failingReads));
  EXPECT_EQ(sample(m, exchanges("read_coils", "ok")) + sample(m, exchanges("read_coils", "connection_error")),
            static_cast<double>(framesCount(kGood, "01")));
  EXPECT_EQ(sample(m, exchanges("read_holding_registers", "timeout")), 0);
  EXPECT_EQ(sample(m, exchanges("read_holding_registers", "check_failure")), 0);
  EXPECT_EQ(sample(m, exchanges("write_single_register", "ok")), 1);
  EXPECT_EQ(framesCount(kGood, "06"), 1u);
  double allExchanges = 0;
  for (const char* f : {"read_holding_registers", "read_coils", "write_single_register"})
    for (const char* o : {"ok", "timeout", "exception", "check_failure", "connection_error"})
      allExchanges += sample(m, exchanges(f, o));
  EXPECT_EQ(sample(m, "ravik_exchange_duration_seconds_count"), allExchanges);

  // Polls: one run per first request of a unit.
  EXPECT_EQ(sample(m, "ravik_poll_runs_total"), static_cast<double>(goodReads + failingReads));
  EXPECT_EQ(sample(m, "ravik_poll_run_duration_seconds_count"), static_cast<double>(goodReads + failingReads));

  // Units and logins: the two simulated units, the two bare logins of one
  // phone, one that hung up and one that never spoke; the units log in
  // again after the reconfiguration closed their connections.
  const std::string log = env->ravik->stdoutText();
  EXPECT_EQ(sample(m, "ravik_logins_total"), static_cast<double>(linesWith(log, std::regex("设备[0-9]+登录成功！"))));
  EXPECT_GE(sample(m, "ravik_logins_total"), 4);
  EXPECT_EQ(sample(m, R"(ravik_login_failures_total{cause="timeout"})"), 1);
  // Read errors: the set-up's probe of the unit port and the connection
  // that hung up; both end with EOF before a login.
  EXPECT_EQ(sample(m, R"(ravik_login_failures_total{cause="read_error"})"), 2);
  EXPECT_EQ(static_cast<double>(linesWith(log, std::regex("读取登录指令失败:EOF"))), 2);
  EXPECT_EQ(sample(m, "ravik_registrations_replaced_total"), 1);

  // Commands and configurations.
  EXPECT_EQ(sample(m, R"(ravik_commands_total{outcome="ok"})"), 1);
  EXPECT_EQ(sample(m, R"(ravik_commands_total{outcome="failed"})"), 0);
  EXPECT_EQ(sample(m, "ravik_configurations_applied_total"), 2);
  const double applied = sample(m, "ravik_configuration_last_applied_timestamp_seconds");
  EXPECT_GE(applied, std::chrono::duration<double>(env->started.time_since_epoch()).count());

  // Session and queue.
  EXPECT_EQ(sample(m, "ravik_session_streams_open"), 7);
  EXPECT_EQ(sample(m, "ravik_session_reconnections_total"), 0);
  EXPECT_EQ(sample(m, "ravik_queue_connected"), 1);

  // Publishing: every point and device-log line counted as published
  // reached the broker's subscriber.
  const double points = sample(m, R"(ravik_points_total{outcome="published"})");
  EXPECT_GE(points, 1);
  EXPECT_EQ(sample(m, R"(ravik_points_total{outcome="failed"})"), 0);
  EXPECT_EQ(sample(m, "ravik_publish_duration_seconds_count"), points);
  const double lines = sample(m, R"(ravik_device_log_lines_total{outcome="published"})");
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string all = env->messages();
        return linesWith(all, std::regex("(^|\n)data/default/tp/ok1 ")) == points &&
               linesWith(all, std::regex("(^|\n)logs/default/")) == lines;
      },
      10s))
      << "points " << points << " lines " << lines;
}

// Off by default: no port is opened.
TEST_F(Operations, DisabledListenerOpensNoPort) {
  TempDir dir;
  const int port = testsupport::freePort();
  dir.write("config.yaml",
            fmt::format("serviceId: s2\ndriver:\n  id: d2\n  name: n2\n"
                        "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
                        "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
                        "metrics:\n  port: {}\n",
                        testsupport::freePort(), env->broker->port(), port));
  Process::Options o;
  o.argv = {kRavik, "--config", dir.path()};
  Process quiet(o);
  EXPECT_TRUE(waitFor([&] { return quiet.stdoutText().find("连接driver") != std::string::npos; }, 10s))
      << quiet.stdoutText() << quiet.stderrText();
  EXPECT_TRUE(quiet.running());
  EXPECT_FALSE(testsupport::waitForPort(port, 1s));
  quiet.killTree();
}

}  // namespace
