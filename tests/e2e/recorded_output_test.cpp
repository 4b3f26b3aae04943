// What the driver sends and publishes for a fixed set of units and start
// documents, compared byte for byte with a recording (time stamps masked):
// every request each unit receives, every point and device-log line on the
// broker, the answers to commands and to a reconfiguration. The recording
// was made before the unit sessions replaced the all-purpose client; a
// change of structure must leave it as it is.
//
// RAVIK_RECORD=1 in the environment writes the recording instead of
// comparing (tests/e2e/recorded/output.txt).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "driver_rig.h"

using json = nlohmann::json;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace e2e_recorded_output {

const std::string kPolled = "13900000001";   // two stations, every data type
const std::string kFaulty = "13900000002";   // a block the station refuses
const std::string kCommand = "13900000003";  // never polled: commands only

json tag(const std::string& id, const std::string& type, int area, int offset, json extra = json::object()) {
  json t = {{"id", id}, {"dataType", type}, {"area", area}, {"offset", offset}};
  t.update(extra);
  return t;
}

json everyType() {
  const json scaled = {{"tagValue", {{"minRaw", 0}, {"maxRaw", 1000}, {"minValue", 0}, {"maxValue", 100}}},
                       {"fixed", 2}};
  const json ranged = {{"range",
                        {{"method", "valid"},
                         {"minValue", 0},
                         {"maxValue", 50},
                         {"active", "fixed"},
                         {"fixedValue", -1},
                         {"invalidAction", "save"}}}};
  return json::array({
      tag("u16", "UInt16BE", 3, 0),
      tag("i16le", "Int16LE", 3, 1),
      tag("i32", "Int32BE", 3, 2),
      tag("u32le", "UInt32LE", 3, 4),
      tag("f32", "FloatBE", 3, 6, {{"fixed", 1}}),
      tag("f64le", "DoubleLE", 3, 8),
      tag("i64", "Int64BE", 3, 12),
      tag("u64le", "UInt64LE", 3, 16),
      tag("bcd", "BCD", 3, 20),
      tag("hex", "HEX", 3, 21, {{"length", 2}}),
      tag("str", "String", 3, 23, {{"length", 2}}),
      tag("i8", "Int8", 3, 25),
      tag("scaled", "UInt16BE", 4, 0, scaled),
      tag("ranged", "UInt16BE", 4, 1, ranged),
      tag("mod", "Int16BE", 4, 2, {{"mod", 0.5}}),
      tag("coil0", "Boolean", 1, 0),
      tag("coil2", "Boolean", 1, 2),
      tag("input1", "Boolean", 2, 1),
      tag("dup", "UInt16BE", 3, 0),
      tag("dup", "UInt16BE", 3, 1),
  });
}

std::string startDocument(int generation) {
  json polled = {
      {"id", "ta"},
      {"device", {{"settings", {{"interval", 1}}}, {"tags", everyType()}}},
      {"devices", json::array({{{"id", "a1"}, {"device", {{"settings", {{"phone", kPolled}, {"unit", 1}}}}}},
                               {{"id", "a2"},
                                {"device", {{"settings", {{"phone", kPolled}, {"unit", 2}, {"autoAddr", true}}}}}}})},
  };
  json faulty = {
      {"id", "tb"},
      {"device",
       {{"settings", {{"interval", 1}}},
        {"tags",
         json::array({tag("ok", "Int16BE", 3, 0), tag("refused", "Int16BE", 3, 100), tag("late", "Int16BE", 4, 0)})}}},
      {"devices", json::array({{{"id", "b1"}, {"device", {{"settings", {{"phone", kFaulty}, {"unit", 1}}}}}}})},
  };
  json commands = {
      {"id", "tc"},
      {"device", {{"settings", {{"interval", 3600}}}, {"tags", json::array({tag("h0", "Int16BE", 3, 0)})}}},
      {"devices", json::array({{{"id", "c1"}, {"device", {{"settings", {{"phone", kCommand}, {"unit", 1}}}}}}})},
  };
  if (generation == 2) {
    // The second configuration moves a1 to another station and drops a2.
    polled["devices"] = json::array({{{"id", "a1"}, {"device", {{"settings", {{"phone", kPolled}, {"unit", 2}}}}}}});
  }
  return json{{"id", "drv"}, {"tables", json::array({polled, faulty, commands})}}.dump();
}

std::string registers(uint16_t base) {
  json holding = json::array();
  for (int a = 0; a < 26; ++a) holding.push_back((base + a * 257) & 0xFFFF);
  holding[20] = 0x1234;  // BCD
  holding[23] = 0x4142;  // "AB"
  holding[24] = 0x4344;
  holding[25] = 0x00F6;  // Int8 -10
  json station = {{"holding", {{"0", holding}}},
                  {"input", {{"0", json::array({555, 40 + base % 30, static_cast<uint16_t>(-7)})}}},
                  {"coils", {{"0", json::array({1, 0, 1, 1})}}},
                  {"discrete", {{"0", json::array({0, 1})}}}};
  return station.dump();
}

std::string polledRegisters() { return fmt::format(R"({{"1":{},"2":{}}})", registers(100), registers(9000)); }
// Station 1 holds register 0 and inputs, not register 100: that block is
// answered with an exception.
const std::string kFaultyRegisters = R"({"1":{"holding":{"0":[42]},"input":{"0":[7]}}})";
const std::string kCommandRegisters = R"({"1":{"holding":{"0":[0,0,0,0]},"coils":{"0":[0,0,0,0,0,0,0,0]}}})";

// Milliseconds since the epoch and local clock texts change from run to run.
std::string masked(std::string text) {
  static const std::regex millis(R"(([":])1[0-9]{12}\b)");
  static const std::regex clock(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?)");
  text = std::regex_replace(text, millis, "$1<ms>");
  return std::regex_replace(text, clock, "<clock>");
}

// The lines of `all` whose second field is `phone`, without the clock.
std::vector<std::string> framesOf(const std::string& all, const std::string& phone) {
  std::vector<std::string> out;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    const std::string key = " " + phone + " rx ";
    if (auto at = line.find(key); at != std::string::npos) out.push_back(line.substr(at + key.size()));
  }
  return out;
}

// Every topic's first `n` messages, time stamps masked, topics in order.
std::string firstMessages(const std::string& all, size_t n, const std::string& prefix) {
  std::map<std::string, std::vector<std::string>> byTopic;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos || line.compare(0, prefix.size(), prefix) != 0) continue;
    auto& list = byTopic[line.substr(0, space)];
    if (list.size() < n) list.push_back(masked(line.substr(space + 1)));
  }
  std::string out;
  for (const auto& [topic, list] : byTopic)
    for (const auto& m : list) out += topic + " " + m + "\n";
  return out;
}

// The frames of the first `runs` runs: a run starts again where the first
// frame comes back.
std::vector<std::string> firstRuns(std::vector<std::string> frames, size_t runs) {
  if (frames.empty()) return frames;
  const auto again = std::find(frames.begin() + 1, frames.end(), frames.front());
  const size_t perRun = static_cast<size_t>(again - frames.begin());
  if (frames.size() > perRun * runs) frames.resize(perRun * runs);
  return frames;
}

std::string section(const std::string& name, const std::vector<std::string>& lines) {
  std::string out = "## " + name + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string recordingPath() { return std::string(RAVIK_SOURCE_DIR) + "/tests/e2e/recorded/output.txt"; }

std::string run(testsupport::DriverRig& rig, int n, const json& command) {
  driver::RunRequest req;
  req.set_request(fmt::format("run-{}", n));
  req.set_tableid("tc");
  req.set_id("c1");
  req.set_serialno("sn");
  req.set_command(command.dump());
  if (!rig.manager().sendRun(req)) return "stream not open";
  auto answer = rig.manager().waitAnswer("RunStream", req.request(), 30s);
  return answer ? answer->message : "no answer";
}

TEST(RecordedOutput, FramesPointsAndLogLinesAsRecorded) {
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument(1);
  o.unitReconnect = 500ms;  // a reconfiguration closes every unit
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  rig.startUnit(kPolled, polledRegisters());
  rig.startUnit(kFaulty, kFaultyRegisters);
  rig.startUnit(kCommand, kCommandRegisters);

  // Three runs of each polled unit, with their device-log lines (a run's
  // success line follows its point on the publishing side).
  auto atLeast = [&](const std::string& topic, size_t n) { return rig.payloads(topic).size() >= n; };
  ASSERT_TRUE(waitFor(
      [&] {
        for (const char* topic :
             {"data/default/ta/a1", "data/default/ta/a2", "data/default/tb/b1", "logs/default/info//a1",
              "logs/default/info//a2", "logs/default/info//b1", "logs/default/error/ta/a1", "logs/default/error/ta/a2"})
          if (!atLeast(topic, 3)) return false;
        return true;
      },
      40s))
      << rig.messages();
  const std::string firstPolled = rig.messages();
  const std::string firstFrames = rig.frames();

  std::vector<std::string> answers;
  const json ops =
      json::array({{{"area", "register"}, {"dataType", "Int16BE"}, {"offset", 1}, {"Value", -2}, {"single", true}},
                   {{"area", "register"}, {"dataType", "FloatBE"}, {"offset", 2}, {"Value", 1.5}, {"single", false}},
                   {{"area", "coil"}, {"dataType", "Boolean"}, {"offset", 3}, {"Value", true}, {"single", true}}});
  answers.push_back(run(rig, 1, {{"id", "c1"}, {"name", "write"}, {"ops", ops}, {"params", json::object()}}));
  answers.push_back(
      run(rig, 2,
          {{"id", "c1"},
           {"name", "write"},
           {"ops", json::array({{{"area", "register"}, {"dataType", "Nope"}, {"offset", 0}, {"Value", 1}}})},
           {"params", json::object()}}));

  ASSERT_TRUE(rig.manager().sendStart("start-2", startDocument(2)));
  auto reconfigured = rig.manager().waitAnswer("StartStream", "start-2", 20s);
  ASSERT_TRUE(reconfigured);
  answers.push_back(reconfigured->message);
  // The second configuration's first two points of a1 (now station 2).
  const size_t before = rig.payloads("data/default/ta/a1").size();
  ASSERT_TRUE(waitFor([&] { return rig.payloads("data/default/ta/a1").size() >= before + 2; }, 30s));
  const auto after = rig.payloads("data/default/ta/a1");
  std::vector<std::string> secondPoints;
  // Points of the old configuration may still arrive right after the
  // answer: the last two are the new configuration's.
  for (size_t i = after.size() - 2; i < after.size(); ++i) secondPoints.push_back(masked(after[i]));

  std::string recording;
  recording += section("frames " + kPolled + " (first 3 runs)", firstRuns(framesOf(firstFrames, kPolled), 3));
  recording += section("frames " + kFaulty + " (first 3 runs)", firstRuns(framesOf(firstFrames, kFaulty), 3));
  recording += section("frames " + kCommand + " (commands)", framesOf(rig.frames(), kCommand));
  recording += section("points and device-log lines (first 3 per topic)", {firstMessages(firstPolled, 3, "")});
  recording += section("command device-log lines", rig.logMessages("logs/default/info/tc/c1"));
  recording += section("command error lines", rig.logMessages("logs/default/error/tc/c1"));
  recording += section("answers", answers);
  recording += section("a1 after the reconfiguration", secondPoints);

  if (std::getenv("RAVIK_RECORD")) {
    std::ofstream(recordingPath()) << recording;
    GTEST_SKIP() << "recorded " << recordingPath();
  }
  std::ifstream in(recordingPath());
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(recording, want.str());
}

}  // namespace e2e_recorded_output
