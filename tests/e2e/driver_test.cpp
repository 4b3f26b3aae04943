// The built ravik process end to end: a private mosquitto, the driver-manager
// stand-in serving a start document, simulated units over loopback. What is
// checked is what leaves the process: the request frames the units receive,
// the points and device-log lines on the broker, the answers to start
// requests and the process log. Units are registered ten seconds after
// their login, so one driver serves the whole suite; the cases run in order.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <thread>

#include "driver_rig.h"
#include "raw_connection.h"

using testsupport::RawConnection;
using testsupport::waitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace e2e_driver {

// Phones of the simulated units.
const std::string kPlans = "13900000001";    // the read-planning devices, stations 1-6
const std::string kSilent = "13900000002";   // station 9 never answers, station 1 does
const std::string kFaulty = "13900000003";   // every request answered with an exception
const std::string kLineEnd = "13900000004";  // logs in with a line end after the number
const std::string kTwice = "13900000005";    // two units log in with this phone

std::string tag(const std::string& id, const std::string& type, int area, int offset, const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","dataType":"{}","area":{},"offset":{}{}}})", id, type, area, offset, extra);
}

std::string device(const std::string& id, const std::string& phone, int unit, const std::vector<std::string>& tags) {
  std::string list;
  for (const auto& t : tags) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"({{"id":"{}","device":{{"settings":{{"phone":"{}","unit":{},"overWrite":true}},"tags":[{}]}}}})",
                     id, phone, unit, list);
}

// `plan1Offset` moves plan1's first tag: the second start document differs
// from the first only there.
std::string startDocument(int plan1Offset) {
  std::vector<std::string> upTo120;
  for (int o = 0; o <= 120; ++o) upTo120.push_back(tag("r" + std::to_string(o), "Int16BE", 3, o));
  const std::string scaled = R"(,"tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100})";
  std::vector<std::string> tp = {
      device("plan1", kPlans, 1,
             {tag("a", "Int16BE", 3, plan1Offset, scaled), tag("b", "Int16BE", 3, 1), tag("c", "Int16BE", 3, 2),
              tag("d", "Int16BE", 3, 10)}),
      device("plan2", kPlans, 2, {tag("x", "Int16BE", 3, 0), tag("y", "Int16BE", 3, 12)}),
      device("plan3", kPlans, 3, upTo120),
      device("plan4", kPlans, 4, {tag("i", "Int16BE", 3, 0), tag("u", "UInt16BE", 3, 1)}),
      device("plan5", kPlans, 5, {tag("z", "Int16BE", 5, 0)}),
      device("plan6", kPlans, 6, {tag("c3", "Boolean", 1, 3), tag("c5", "Boolean", 1, 5)}),
      device("silent", kSilent, 9, {tag("s", "Int16BE", 3, 0)}),
      device("alive", kSilent, 1, {tag("v", "Int16BE", 3, 0)}),
      device("exc", kFaulty, 1, {tag("e", "Int16BE", 3, 0)}),
      device("nl", kLineEnd, 1, {tag("n", "Int16BE", 3, 0)}),
  };
  std::string devices;
  for (const auto& d : tp) devices += (devices.empty() ? "" : ",") + d;
  return fmt::format(R"({{"id":"drv","tables":[{{"id":"tp","device":{{"settings":{{"interval":1}}}},"devices":[{}]}},)"
                     R"({{"id":"ta","device":{{"settings":{{"interval":0,"autoAddr":true}}}},"devices":[{}]}}]}})",
                     devices, device("auto", kTwice, 1, {tag("w", "Int16BE", 3, 10)}));
}

std::string registers(const std::string& phone) {
  if (phone == kPlans) {
    std::string ramp;
    for (int i = 0; i <= 120; ++i) ramp += (i ? "," : "") + std::to_string(i);
    return R"({"1":{"holding":{"0":[4660,2,3,0,0,0,0,0,0,0,11],"40":[500]}},"2":{"holding":{"0":[7],"12":[8]}},)"
           R"("3":{"holding":{"0":[)" +
           ramp + R"(]}},"4":{"holding":{"0":[65535,65535]}},"6":{"coils":{"3":[1,0,0]}}})";
  }
  return R"({"1":{"holding":{"0":[42],"10":[43]}}})";
}

struct Environment {
  explicit Environment(testsupport::DriverRigOptions o) : rig(std::move(o)) {}
  testsupport::DriverRig rig;
  Clock::time_point unitsStarted;
};

Environment* env = nullptr;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The payload of the last message on `topic` ("" when none came yet).
std::string lastMessage(const std::string& topic) {
  const auto all = env->rig.payloads(topic);
  return all.empty() ? std::string() : all.back();
}

std::string waitMessage(const std::string& topic, std::chrono::milliseconds limit = 20s) {
  std::string m;
  waitFor([&] { return !(m = lastMessage(topic)).empty(); }, limit);
  return m;
}

// The device-log message of the last line on `topic` that starts with `start`.
std::string waitLogLine(const std::string& topic, const std::string& start, std::chrono::milliseconds limit = 25s) {
  std::string found;
  waitFor(
      [&] {
        for (const auto& m : env->rig.logMessages(topic))
          if (m.rfind(start, 0) == 0) found = m;
        return !found.empty();
      },
      limit);
  return found;
}

std::string withoutTime(const std::string& point) {
  return std::regex_replace(point, std::regex(R"("time":[0-9]+)"), "\"time\":0");
}

std::string startAnswer(const std::string& request, const std::string& document) {
  if (!env->rig.manager().sendStart(request, document)) return "stream not open";
  auto answer = env->rig.manager().waitAnswer("StartStream", request, 30s);
  return answer ? answer->message : "no answer";
}

class RavikDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DriverRigOptions o;
    o.startDocument = startDocument(0);
    o.config.logLevel = 5;
    o.config.loginTimeout = "2s";
    o.unitReconnect = 300ms;
    env = new Environment(o);
    auto& rig = env->rig;
    ASSERT_TRUE(rig.launch());
    ASSERT_EQ(rig.firstStartAnswer(), R"({"code":200,"error":"","result":null})");

    env->unitsStarted = Clock::now();
    rig.startUnit(kPlans, registers(kPlans));
    rig.startUnit(kSilent, registers(kSilent));
    rig.startUnit(kFaulty, registers(kFaulty), unitsim::Fault{unitsim::Fault::Kind::Exception});
    rig.startUnit(kLineEnd + "\n", registers(kLineEnd));
    rig.startUnit(kTwice, registers(kTwice));
    std::this_thread::sleep_for(1500ms);  // the second login of the same phone comes later
    rig.startUnit(kTwice, registers(kTwice));
  }

  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
};

TEST_F(RavikDriver, LoginIsAnsweredAtOnceAndSilentConnectionsAreClosed) {
  RawConnection login(env->rig.unitPort());
  ASSERT_TRUE(login.connected());
  login.send("13999999999");
  std::string answer;
  EXPECT_EQ(login.receive(answer), 2);
  EXPECT_EQ(answer, "OK");

  RawConnection silent(env->rig.unitPort());
  ASSERT_TRUE(silent.connected());
  const auto since = Clock::now();
  std::string nothing;
  EXPECT_EQ(silent.receive(nothing), 0) << "closed by the driver at the login time limit";
  EXPECT_GE(Clock::now() - since, 1500ms);
  EXPECT_TRUE(
      waitFor([] { return env->rig.out().find("读取登录指令失败:read tcp 127.0.0.1:") != std::string::npos; }, 3s));
  EXPECT_NE(env->rig.out().find(": i/o timeout\""), std::string::npos);
}

TEST_F(RavikDriver, FirstPollComesOneHoldOffAndOnePeriodAfterTheLogin) {
  ASSERT_TRUE(waitFor([] { return env->rig.frames().find(kPlans + " rx ") != std::string::npos; }, 20s));
  const auto firstPoll = Clock::now();
  EXPECT_GE(firstPoll - env->unitsStarted, 10500ms);
  EXPECT_LE(firstPoll - env->unitsStarted, 14s);
}

// Each device's tags become requests as the planner merges them; the unit
// sees exactly these frames (station, function, start, quantity).
TEST_F(RavikDriver, ReadPlansAsTheUnitSeesThem) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"0,1,2,10 -> one request (0,11)", " rx 01 03 00 00 00 0b "},
      {"0 and 12 -> two requests", " rx 02 03 00 00 00 01 "},
      {"0 and 12 -> two requests", " rx 02 03 00 0c 00 01 "},
      {"0..120 -> (0,120)", " rx 03 03 00 00 00 78 "},
      {"0..120 -> (120,1)", " rx 03 03 00 78 00 01 "},
      {"Int16BE and UInt16BE apart", " rx 04 03 00 00 00 01 "},
      {"Int16BE and UInt16BE apart", " rx 04 03 00 01 00 01 "},
      {"coils 3 and 5 -> (3,3)", " rx 06 01 00 03 00 03 "},
  };
  for (const auto& [what, frame] : expected)
    EXPECT_TRUE(
        waitFor([f = std::string(kPlans) + frame] { return env->rig.frames().find(f) != std::string::npos; }, 15s))
        << what;
  const std::string frames = env->rig.frames();
  EXPECT_EQ(frames.find(kPlans + " rx 05 "), std::string::npos) << "area 5 is never requested";
  EXPECT_EQ(frames.find(kPlans + " rx 02 03 00 00 00 0d "), std::string::npos);
}

// The frame trace (on by default) reaches standard output as whole lines,
// the request and its answer.
TEST_F(RavikDriver, FrameTraceLinesReachStandardOutput) {
  const std::regex request(R"((^|\n)test: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d modbus: sending 01 03 00 00 00 0b [0-9a-f]{2} [0-9a-f]{2}\n)");
  const std::regex answer(R"((^|\n)test: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d modbus: received 01 03 16 12 34 00 02 00 03( 00){14} 00 0b [0-9a-f]{2} [0-9a-f]{2}\n)");
  EXPECT_TRUE(waitFor([&] { return std::regex_search(env->rig.out(), request); }, 15s)) << env->rig.out();
  EXPECT_TRUE(waitFor([&] { return std::regex_search(env->rig.out(), answer); }, 5s));
}

TEST_F(RavikDriver, PointsCarryDecodedAndProcessedValues) {
  EXPECT_EQ(
      withoutTime(waitMessage("data/default/tp/plan1")),
      R"({"id":"plan1","cid":"","source":"device","fields":{"a":466,"b":2,"c":3,"d":11},"time":0,"fieldTypes":null})");
  EXPECT_EQ(withoutTime(waitMessage("data/default/tp/plan4")),
            R"({"id":"plan4","cid":"","source":"device","fields":{"i":-1,"u":65535},"time":0,"fieldTypes":null})");
  EXPECT_EQ(withoutTime(waitMessage("data/default/tp/plan6")),
            R"({"id":"plan6","cid":"","source":"device","fields":{"c3":1,"c5":0},"time":0,"fieldTypes":null})");
  auto plan3 = nlohmann::json::parse(waitMessage("data/default/tp/plan3"));
  EXPECT_EQ(plan3["fields"].size(), 121u);
  EXPECT_EQ(plan3["fields"]["r120"], 120);

  // Every published point is reported to the device log, under the empty
  // table of the read result.
  const std::string info = waitLogLine("logs/default/info//plan1", "读取并发送消息成功:files=");
  EXPECT_EQ(info.rfind("读取并发送消息成功:files={Table: ID:plan1 CID: Fields:[{Tag:{ID:a Name: TagValue:{MinValue:0 "
                       "MaxValue:100 MinRaw:0 MaxRaw:1000} Fixed:<nil> Mod:<nil> Range:<nil>} Value:4660} ",
                       0),
            0u)
      << info;
  // A device whose only tag is in no readable area has nothing to publish.
  EXPECT_EQ(waitLogLine("logs/default/error/tp/plan5", "读取结果发送消息队列失败:"),
            "读取结果发送消息队列失败:sendTopicValue失败,device.DeviceConfig.Tags长度为零");
}

TEST_F(RavikDriver, FailuresReachTheDeviceLogAndTheNextDeviceIsStillRead) {
  EXPECT_EQ(waitLogLine("logs/default/error/tp/exc", "ReadHoldingRegisters:"),
            "ReadHoldingRegisters:功能码=3,偏移地址=0,寄存器个数=1:modbus: exception '4' (server device failure), "
            "function '131'");
  const std::string timeout = waitLogLine("logs/default/error/tp/silent", "ReadHoldingRegisters:", 30s);
  EXPECT_NE(timeout.find("ReadHoldingRegisters:功能码=3,偏移地址=0,寄存器个数=1:read tcp 127.0.0.1:"),
            std::string::npos)
      << timeout;
  EXPECT_NE(timeout.find(": i/o timeout"), std::string::npos) << timeout;
  EXPECT_EQ(withoutTime(waitMessage("data/default/tp/alive", 30s)),
            R"({"id":"alive","cid":"","source":"device","fields":{"v":42},"time":0,"fieldTypes":null})");
}

TEST_F(RavikDriver, PhoneWithALineEndIsRegisteredButNeverPolled) {
  EXPECT_TRUE(waitFor(
      [] { return env->rig.out().find("手机号：13900000004\\n没有找到对应的设备！") != std::string::npos; }, 15s));
  EXPECT_EQ(env->rig.frames().find(kLineEnd + "\n rx"), std::string::npos);
}

TEST_F(RavikDriver, SamePhoneTwiceGetsOneJobAndAddressesLoweredOnce) {
  // The replaced connection is closed once no run holds it, so the two units
  // take turns; there is still only the one job.
  ASSERT_TRUE(waitFor(
      [] { return env->rig.out().find("手机号[13900000005]对应的连接存在，只更新连接") != std::string::npos; }, 15s));
  EXPECT_EQ(count(env->rig.out(), "手机号[13900000005]对应的连接不存在"), 1u);
  const std::string lowered = kTwice + " rx 01 03 00 09 00 01 ";
  ASSERT_TRUE(waitFor([&] { return env->rig.frames().find(lowered) != std::string::npos; }, 10s));
  // Interval 0 polls every second.
  const size_t before = count(env->rig.frames(), lowered);
  std::this_thread::sleep_for(3500ms);
  EXPECT_GE(count(env->rig.frames(), lowered) - before, 3u);
  EXPECT_EQ(env->rig.frames().find(kTwice + " rx 01 03 00 08 "), std::string::npos);
}

TEST_F(RavikDriver, SecondStartDocumentReplacesTheConfiguration) {
  const uint64_t loginsBefore = env->rig.units()[0]->logins();
  ASSERT_EQ(startAnswer("start-b", startDocument(40)), R"({"code":200,"error":"","result":null})");
  EXPECT_NE(env->rig.out().find("ravik驱动重启开始！"), std::string::npos);
  // Connections closed: the units log in again, and are polled with the new
  // layout one hold-off later.
  EXPECT_TRUE(waitFor([&] { return env->rig.units()[0]->logins() > loginsBefore; }, 5s));
  const std::string moved = kPlans + " rx 01 03 00 28 00 01 ";
  ASSERT_TRUE(waitFor([&] { return env->rig.frames().find(moved) != std::string::npos; }, 20s));
  const std::string old = kPlans + " rx 01 03 00 00 00 0b ";
  const size_t oldCount = count(env->rig.frames(), old);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(count(env->rig.frames(), old), oldCount) << "the old job is gone";
  EXPECT_EQ(withoutTime(waitMessage("data/default/tp/plan1")).find(R"("a":50,)") != std::string::npos, true);
}

TEST_F(RavikDriver, UndecodableStartDocumentLeavesNothingToPoll) {
  // The header the framework reads is fine; the station number does not fit
  // its 8 bits, which only the driver's own reading finds.
  const std::string answer = startAnswer(
      "start-bad", R"({"tables":[{"id":"tp","devices":[{"id":"plan1","device":{"settings":{"unit":300}}}]}]})");
  EXPECT_EQ(answer.rfind(R"({"code":400,"error":")", 0), 0u) << answer;
  EXPECT_NE(env->rig.out().find("ravik驱动重启开始！"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // runs under way end on their closed connections
  const size_t before = count(env->rig.frames(), " rx ");
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(count(env->rig.frames(), " rx "), before);
  EXPECT_TRUE(
      waitFor([] { return env->rig.out().find("手机号：13900000001没有找到对应的设备！") != std::string::npos; }, 15s));
}

TEST_F(RavikDriver, SigtermPrintsTheStopLinesAndExitsZero) {
  env->rig.ravik().signal(SIGTERM);
  EXPECT_EQ(env->rig.ravik().wait(10s), 0);
  // The exit task's two lines and the one of the stop itself.
  for (const char* line : {"进入退出协程开始休眠,时间:", "RETURN前,时间:", "休眠时间结束,时间:"})
    EXPECT_NE(env->rig.out().find(line), std::string::npos) << line;
}

}  // namespace e2e_driver
