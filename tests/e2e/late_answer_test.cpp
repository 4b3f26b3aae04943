// Answers that come late or twice on a slow cellular link, against the built
// ravik process with its real 10 s exchange time-out: every unit holds one
// device of three blocks on one station, each block one register of the
// same function and length, and each register a value that names its unit
// and address. A late or repeated answer taken for the next block would
// publish one block's value under another block's tag.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "driver_rig.h"

using json = nlohmann::json;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace e2e_late_answer {

constexpr int kAddresses[] = {0, 20, 40};  // 20 apart: one block each

std::string phoneOf(int unit) { return fmt::format("1360000{:04}", unit); }
std::string deviceOf(int unit) { return fmt::format("late{}", unit); }
int valueOf(int unit, int address) { return 1000 * (unit + 1) + address; }
std::string tagOf(int address) { return fmt::format("r{}", address); }

std::string startDocument(int units) {
  json devices = json::array();
  for (int u = 0; u < units; ++u) {
    json tags = json::array();
    for (int a : kAddresses) tags.push_back({{"id", tagOf(a)}, {"dataType", "UInt16BE"}, {"area", 3}, {"offset", a}});
    devices.push_back({{"id", deviceOf(u)},
                       {"device", {{"settings", {{"phone", phoneOf(u)}, {"unit", 1}}}, {"tags", tags}}}});
  }
  return json{{"id", "drv"},
              {"tables", {{{"id", "tl"}, {"device", {{"settings", {{"interval", 1}}}}}, {"devices", devices}}}}}
      .dump();
}

std::string registers(int unit) {
  json holding;
  for (int a : kAddresses) holding[std::to_string(a)] = json::array({valueOf(unit, a)});
  return json{{"1", {{"holding", holding}}}}.dump();
}

unitsim::Fault late(std::chrono::milliseconds delay) {
  unitsim::Fault f;
  f.kind = unitsim::Fault::Kind::Late;
  f.delay = delay;
  return f;
}

unitsim::Fault garbledThenRepeated(std::chrono::milliseconds gap) {
  unitsim::Fault f;
  f.kind = unitsim::Fault::Kind::BadCrcRepeat;
  f.gap = gap;
  return f;
}

// The faults of each unit's first requests, in order; unit 0 is healthy.
struct Case {
  const char* name;
  std::vector<unitsim::Fault> first;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"healthy", {}},
      {"first block answered 0.1 s after the time-out", {late(10100ms)}},
      {"first block answered 0.3 s after the time-out", {late(10300ms)}},
      // The next block's answer takes longer than the repetition.
      {"first block garbled, repeated intact 0.2 s later", {garbledThenRepeated(200ms), late(500ms)}},
      {"first block garbled, repeated intact 0.3 s later", {garbledThenRepeated(300ms), late(600ms)}},
  };
  return all;
}

TEST(LateAnswers, NoValueLandsOnAnotherTagAndTheOtherBlocksStillCount) {
  const int units = static_cast<int>(cases().size());
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument(units);
  o.config.trace = true;
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  for (int u = 0; u < units; ++u) {
    auto unit = rig.startUnit(phoneOf(u), registers(u));
    for (const unitsim::Fault& f : cases()[u].first) unit->injectNext(f);
  }

  // Each faulty unit's first run fails one block; every unit then has
  // points with all three values.
  auto complete = [&](int u) {
    for (const auto& payload : rig.payloads("data/default/tl/" + deviceOf(u))) {
      const json point = json::parse(payload, nullptr, false);
      if (point.is_object() && point["fields"].size() == std::size(kAddresses)) return true;
    }
    return false;
  };
  EXPECT_TRUE(waitFor(
      [&] {
        for (int u = 0; u < units; ++u)
          if (!complete(u)) return false;
        return true;
      },
      60s))
      << rig.messages();

  for (int u = 0; u < units; ++u) {
    const Case& c = cases()[u];
    const auto points = rig.payloads("data/default/tl/" + deviceOf(u));
    ASSERT_FALSE(points.empty()) << c.name;
    for (const auto& payload : points) {
      const json point = json::parse(payload, nullptr, false);
      ASSERT_TRUE(point.is_object()) << c.name << ": " << payload;
      for (int a : kAddresses) {
        if (point["fields"].contains(tagOf(a))) {
          EXPECT_EQ(point["fields"][tagOf(a)], valueOf(u, a)) << c.name << ": " << payload;
        }
      }
    }
    if (c.first.empty()) continue;
    // The first point lacks the spoiled block and holds the two after it.
    const json first = json::parse(points.front(), nullptr, false);
    EXPECT_FALSE(first["fields"].contains(tagOf(kAddresses[0]))) << c.name << ": " << points.front();
    EXPECT_EQ(first["fields"].size(), std::size(kAddresses) - 1) << c.name << ": " << points.front();
    EXPECT_FALSE(rig.logMessages("logs/default/error/tl/" + deviceOf(u)).empty()) << c.name;
  }
  // The late and repeated answers were read and thrown away, in the trace.
  EXPECT_NE(rig.out().find("modbus: discarding stale "), std::string::npos);
}

// A unit that went away was closed by the exchange that found out; the next
// reconfiguration closes it again without calling that a failure.
TEST(LateAnswers, AUnitThatWentAwayIsNoCloseFailureAtReconfiguration) {
  testsupport::DriverRigOptions o;
  o.startDocument = startDocument(2);
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  auto gone = rig.startUnit(phoneOf(0), registers(0));
  rig.startUnit(phoneOf(1), registers(1));
  ASSERT_TRUE(waitFor([&] { return !rig.payloads("data/default/tl/" + deviceOf(0)).empty(); }, 25s));
  gone->stop();
  std::this_thread::sleep_for(3s);  // a poll finds the connection closed
  ASSERT_TRUE(rig.manager().sendStart("start-2", startDocument(2)));
  auto answer = rig.manager().waitAnswer("StartStream", "start-2", 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, R"({"code":200,"error":"","result":null})");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.out().find("关闭 ["), std::string::npos) << rig.out();
}

}  // namespace e2e_late_answer
