// Operations of the built ravik process: /metrics and /units on the
// operations listener, and ravik-plan against what the driver really sends.
// One driver serves the whole file (units are registered ten seconds after
// their login); the cases run in order and the last one reconfigures it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <thread>

#include "driver_rig.h"
#include "raw_connection.h"

using json = nlohmann::json;
using testsupport::Process;
using testsupport::RawConnection;
using testsupport::TempDir;
using testsupport::waitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace e2e_operations {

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

struct Environment {
  explicit Environment(testsupport::DriverRigOptions o) : rig(o), opsPort(o.config.metricsPort) {}
  testsupport::DriverRig rig;
  int opsPort;  // the operations listener
  std::vector<std::unique_ptr<RawConnection>> raw;
};

Environment* env = nullptr;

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

// The distinct request frames a phone's unit received, as `rig` logged them.
std::set<std::string> framesOf(const std::string& phone, const testsupport::DriverRig& rig = env->rig) {
  std::set<std::string> out;
  std::istringstream in(rig.frames());
  const std::string marker = " " + phone + " rx ";
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(marker); at != std::string::npos) out.insert(line.substr(at + marker.size()));
  return out;
}

size_t framesCount(const std::string& phone, const std::string& function) {
  size_t n = 0;
  std::istringstream in(env->rig.frames());
  const std::string marker = " " + phone + " rx 01 " + function + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find(marker) != std::string::npos) ++n;
  return n;
}

size_t linesWith(const std::string& text, const std::regex& re) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

testsupport::RunResult plan(std::vector<std::string> args, const std::string& document) {
  const std::string path = env->rig.dir().file("plan-input.json");
  env->rig.dir().write("plan-input.json", document);
  Process::Options o;
  o.argv = {kPlan};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(path);
  return testsupport::run(o, 20s);
}

class Operations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DriverRigOptions o;
    o.startDocument = kDocument;
    o.config.logLevel = 5;
    o.config.loginTimeout = "2s";
    o.config.trace = false;
    o.config.metricsPort = testsupport::freePort();
    o.unitReconnect = 300ms;
    env = new Environment(o);
    auto& rig = env->rig;
    ASSERT_TRUE(rig.launch());
    ASSERT_TRUE(testsupport::waitForPort(env->opsPort, 5s));

    rig.startUnit(kGood, R"({"1":{"holding":{"0":[1,2,0,0,0,0,0,0,0,0,11],"5":[0]},"coils":{"3":[1]}}})");
    rig.startUnit(kFailing, R"({"1":{"holding":{"0":[1]}}})", unitsim::Fault{unitsim::Fault::Kind::Exception});
    // Two logins of one phone: the second replaces the first.
    for (int i = 0; i < 2; ++i) {
      env->raw.push_back(std::make_unique<RawConnection>(rig.unitPort()));
      env->raw.back()->send(kRaw);
      std::this_thread::sleep_for(200ms);
    }
    // One login that ends before sending anything, one that sends nothing.
    { RawConnection gone(rig.unitPort()); }
    env->raw.push_back(std::make_unique<RawConnection>(rig.unitPort()));
  }

  static void TearDownTestSuite() {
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
  EXPECT_EQ(kinds,
            (std::set<std::string>{"no-area", "bad-length", "no-phone", "duplicate-id", "no-tags", "mixed-interval"}));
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

  testsupport::DriverRigOptions o;
  o.startDocument = example;
  // A project of its own, so that its messages stay apart from the first driver's.
  o.config.identity = "serviceId: s3\nproject: example\ndriver:\n  id: d3\n  name: n3\n";
  o.config.trace = false;
  o.brokerPort = env->rig.brokerPort();
  o.subscribe = false;
  o.unitReconnect = 300ms;
  testsupport::DriverRig second(o);
  ASSERT_TRUE(second.launch());
  // Every station of the example answers except 9, which the example keeps silent.
  const std::string map = R"({"1":{"holding":{"0":[1,2,3,4]},"input":{"0":[1,2]},"coils":{"0":[1,0]}},
                              "2":{"holding":{"0":[1,2,3,4]},"input":{"0":[1,2,3,4]},"coils":{"0":[1,0]}}})";
  for (const auto& [phone, frames] : planned) second.startUnit(phone, map);

  for (const auto& [phone, frames] : planned) {
    ASSERT_TRUE(waitFor([&] { return framesOf(phone, second).size() >= frames.size(); }, 30s)) << phone;
    EXPECT_EQ(framesOf(phone, second), frames) << phone;
  }
  std::this_thread::sleep_for(3s);  // another run of each: still nothing else
  for (const auto& [phone, frames] : planned) EXPECT_EQ(framesOf(phone, second), frames) << phone;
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
      {"the example's warning with --strict",
       {"--strict"},
       example,
       3,
       "[mixed-interval] phone 13800000002: its devices ask for intervals 3, 5; all are polled every 3 s"},
      {"warnings without --strict", {}, kDocument, 0, "[duplicate-id] device id bad is in several tables: tp, tq"},
      {"warnings with --strict", {"--strict"}, kDocument, 3, "[mixed-interval] phone 13700000003"},
      {"not JSON", {}, "{\"tables\":[", 1, "does not parse"},
      {"wrong type",
       {},
       R"({"tables":[{"id":"t","devices":[{"id":"d","device":{"settings":{"unit":"one"}}}]}]})",
       1,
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
  req.set_command(
      R"({"id":"c1","ops":[{"area":"register","dataType":"Int16BE","offset":5,"Value":77,"single":true}]})");
  ASSERT_TRUE(env->rig.manager().sendRun(req));
  auto answer = env->rig.manager().waitAnswer("RunStream", "run-1", 30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, R"({"code":200,"error":"","result":null})");

  // No devices: poll jobs end, connections close, nothing more is read.
  ASSERT_TRUE(env->rig.manager().sendStart("start-2", R"({"id":"drv","tables":[]})"));
  ASSERT_TRUE(env->rig.manager().waitAnswer("StartStream", "start-2", 30s));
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
  const std::string log = env->rig.ravik().stdoutText();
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
  EXPECT_GE(applied, std::chrono::duration<double>(env->rig.launchedAt().time_since_epoch()).count());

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
        const std::string all = env->rig.messages();
        return linesWith(all, std::regex("(^|\n)data/default/tp/ok1 ")) == points &&
               linesWith(all, std::regex("(^|\n)logs/default/")) == lines;
      },
      10s))
      << "points " << points << " lines " << lines;
}

// Off by default: no port is opened. The process's own listening sockets
// are looked at: a port number is free only until some other process of the
// machine takes it.
TEST_F(Operations, DisabledListenerOpensNoPort) {
  TempDir dir;
  const int port = testsupport::freePort();
  testsupport::RavikConfig config;
  config.identity = "serviceId: s2\ndriver:\n  id: d2\n  name: n2\n";
  config.managerPort = testsupport::freePort();
  config.brokerPort = env->rig.brokerPort();
  config.metricsPort = port;
  config.metricsEnabled = false;
  dir.write("config.yaml", config.yaml());
  Process::Options o;
  o.argv = {kRavik, "--config", dir.path()};
  Process quiet(o);
  EXPECT_TRUE(waitFor([&] { return quiet.stdoutText().find("连接driver") != std::string::npos; }, 10s))
      << quiet.stdoutText() << quiet.stderrText();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(quiet.running());
  EXPECT_EQ(testsupport::listeningPorts(quiet.pid()).count(port), 0u);
  // The same look finds the listener where it is on.
  EXPECT_EQ(testsupport::listeningPorts(env->rig.ravik().pid()).count(env->opsPort), 1u);
  quiet.killTree();
}

}  // namespace e2e_operations
