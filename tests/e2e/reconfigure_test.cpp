// A start document after the first, seen from outside the built process:
// with `server.reconfigure: keep` the units keep their connections (no
// login, no hole in any device's data), a changed tag rule shows from one
// point on, an added device is polled within a period (also on a unit that
// had none) and a document the driver cannot read changes nothing; with `close`
// every unit logs in again and its devices' data has the hold-off's hole.
// And a reconfiguration that lands while runs are under way and commands
// wait: every point is whole under one configuration, every command is
// answered, and a command after the swap sees the new document.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "driver_rig.h"

using json = nlohmann::json;
using testsupport::waitFor;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

namespace e2e_reconfigure {

const std::string kScaled = "13910000001";   // a1: tag v's scaling changes
const std::string kGrowing = "13910000002";  // b1, then b2 beside it
const std::string kSteady = "13910000003";   // c1, unchanged
const std::string kLater = "13910000005";    // no device, then e1

int64_t millisOf(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string device(const std::string& id, const std::string& phone, int station, std::vector<json> tags) {
  return json{{"id", id},
              {"device", {{"settings", {{"phone", phone}, {"unit", station}}}, {"tags", json(std::move(tags))}}}}
      .dump();
}

json tag(const std::string& id, int offset) {
  return {{"id", id}, {"dataType", "UInt16BE"}, {"area", 3}, {"offset", offset}};
}

// `later`: a1's v scaled to 0..1000 instead of 0..100, b2 added beside b1,
// and e1 for a unit that had no device.
std::string fleetDocument(bool later) {
  json v = tag("v", 0);
  v["tagValue"] = {{"minRaw", 0}, {"maxRaw", 1000}, {"minValue", 0}, {"maxValue", later ? 1000 : 100}};
  std::vector<std::string> devices = {device("a1", kScaled, 1, {v, tag("w", 1)}),
                                      device("b1", kGrowing, 1, {tag("v", 0)}),
                                      device("c1", kSteady, 1, {tag("v", 0)})};
  if (later) {
    devices.push_back(device("b2", kGrowing, 2, {tag("v", 0)}));
    devices.push_back(device("e1", kLater, 1, {tag("v", 0)}));
  }
  return fmt::format(R"({{"id":"drv","tables":[{{"id":"tr","device":{{"settings":{{"interval":1}}}},"devices":[{}]}}]}})",
                     fmt::join(devices, ","));
}

struct Point {
  int64_t time = 0;
  json fields;
};

std::vector<Point> pointsOf(const testsupport::DriverRig& rig, const std::string& table, const std::string& id) {
  std::vector<Point> out;
  for (const std::string& payload : rig.payloads(fmt::format("data/default/{}/{}", table, id))) {
    const json p = json::parse(payload, nullptr, false);
    EXPECT_TRUE(p.is_object() && p.contains("time") && p.contains("fields")) << payload;
    if (p.is_object() && p.contains("time")) out.push_back({p["time"].get<int64_t>(), p["fields"]});
  }
  return out;
}

// The longest pause between two points of the device from `from` on.
int64_t longestGap(const std::vector<Point>& points, int64_t from) {
  int64_t gap = 0;
  for (size_t i = 1; i < points.size(); ++i)
    if (points[i].time >= from) gap = std::max(gap, points[i].time - points[i - 1].time);
  return gap;
}

double metric(int port, const std::string& series) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2);
  auto res = cli.Get("/metrics");
  if (!res || res->status != 200) return -1;
  const std::string& text = res->body;
  for (size_t at = text.find(series + " "); at != std::string::npos; at = text.find(series + " ", at + 1))
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  return -1;
}

std::string startAnswer(testsupport::DriverRig& rig, const std::string& request, const std::string& document) {
  if (!rig.manager().sendStart(request, document)) return "stream not open";
  auto answer = rig.manager().waitAnswer("StartStream", request, 30s);
  return answer ? answer->message : "no answer";
}

const std::string kAccepted = R"({"code":200,"error":"","result":null})";

testsupport::DriverRigOptions rigOptions(const std::string& reconfigure, const std::string& document) {
  testsupport::DriverRigOptions o;
  o.startDocument = document;
  o.config.trace = false;
  o.config.reconfigure = reconfigure;
  o.config.metricsPort = testsupport::freePort();
  o.unitReconnect = 300ms;
  return o;
}

class Reconfigure : public ::testing::TestWithParam<std::string> {};

TEST_P(Reconfigure, ScalingChangedAndDeviceAdded) {
  const bool keep = GetParam() == "keep";
  const auto options = rigOptions(GetParam(), fleetDocument(false));
  testsupport::DriverRig rig(options);
  ASSERT_TRUE(rig.launch());
  ASSERT_EQ(rig.firstStartAnswer(), kAccepted);
  rig.startUnit(kScaled, R"({"1":{"holding":{"0":[500,7]}}})");
  rig.startUnit(kGrowing, R"({"1":{"holding":{"0":[42]}},"2":{"holding":{"0":[43]}}})");
  rig.startUnit(kSteady, R"({"1":{"holding":{"0":[44]}}})");
  rig.startUnit(kLater, R"({"1":{"holding":{"0":[45]}}})");
  for (const char* id : {"a1", "b1", "c1"})
    ASSERT_TRUE(waitFor([&] { return !pointsOf(rig, "tr", id).empty(); }, 25s)) << id << " never polled";
  std::this_thread::sleep_for(3s);  // steady polling before

  const int port = options.config.metricsPort;
  const double loginsBefore = metric(port, "ravik_logins_total");
  ASSERT_EQ(loginsBefore, 4);
  std::vector<uint64_t> unitLogins;
  for (const auto& u : rig.units()) unitLogins.push_back(u->logins());
  const int64_t sentAt = millisOf(SystemClock::now());
  ASSERT_EQ(startAnswer(rig, "start-2", fleetDocument(true)), kAccepted);
  const int64_t answeredAt = millisOf(SystemClock::now());
  EXPECT_NE(rig.out().find("ravik驱动重启开始！"), std::string::npos);

  // Under close the units log in again and wait out the hold-off first.
  for (const char* id : {"b2", "e1"})
    ASSERT_TRUE(waitFor([&] { return !pointsOf(rig, "tr", id).empty(); }, keep ? 5s : 25s)) << id << " never polled";
  std::this_thread::sleep_for(4s);

  const auto a1 = pointsOf(rig, "tr", "a1");
  // The new scaling from one point on, the old one never after it.
  size_t firstNew = a1.size();
  for (size_t i = 0; i < a1.size(); ++i) {
    const json& v = a1[i].fields["v"];
    if (firstNew == a1.size() && v == 500) firstNew = i;
    if (i < firstNew) {
      EXPECT_EQ(v, 50) << "point " << i;
    } else {
      EXPECT_EQ(v, 500) << "point " << i << ": the old scaling after the new";
    }
    EXPECT_EQ(a1[i].fields["w"], 7);
  }
  ASSERT_GT(firstNew, 0u) << "no point under the first document";
  ASSERT_LT(firstNew, a1.size()) << "no point under the second document";

  const int64_t b2First = pointsOf(rig, "tr", "b2").front().time;
  const int64_t e1First = pointsOf(rig, "tr", "e1").front().time;
  if (keep) {
    EXPECT_EQ(metric(port, "ravik_logins_total"), loginsBefore);
    for (size_t u = 0; u < rig.units().size(); ++u)
      EXPECT_EQ(rig.units()[u]->logins(), unitLogins[u]) << rig.units()[u]->phone() << " logged in again";
    // Every device keeps its period of one second across the change (its
    // points a second apart, give or take one exchange).
    for (const char* id : {"a1", "b1", "c1"})
      EXPECT_LE(longestGap(pointsOf(rig, "tr", id), sentAt - 2000), 2000) << id;
    // The next run of its unit reads the added device: within a period of
    // the swap, which came before the answer; so does the first run of the
    // unit that had no device, without a new login.
    EXPECT_LE(b2First - answeredAt, 1000 + 500);
    EXPECT_LE(e1First - answeredAt, 1000 + 500);
    for (const char* id : {"b2", "e1"}) EXPECT_LE(longestGap(pointsOf(rig, "tr", id), 0), 2000) << id;

    // A document the driver cannot read (its header reads: the station
    // does not fit its 8 bits) changes nothing: the reader's text comes
    // back, and every device goes on under the second document, its points
    // still finding their table although this document lists only a1.
    const int64_t badAt = millisOf(SystemClock::now());
    const std::string refused = startAnswer(
        rig, "start-bad", R"({"tables":[{"id":"tr","devices":[{"id":"a1","device":{"settings":{"unit":300}}}]}]})");
    EXPECT_EQ(refused.rfind(R"({"code":400,"error":")", 0), 0u) << refused;
    EXPECT_GT(refused.size(), std::string(R"({"code":400,"error":"","result":null})").size()) << refused;
    std::this_thread::sleep_for(3500ms);
    for (const char* id : {"a1", "b1", "b2", "c1", "e1"}) {
      const auto points = pointsOf(rig, "tr", id);
      EXPECT_LE(longestGap(points, badAt - 1000), 2000) << id;
      EXPECT_GE(points.back().time, badAt + 2000) << id << " no longer polled";
    }
    EXPECT_EQ(pointsOf(rig, "tr", "a1").back().fields["v"], 500);
    for (size_t u = 0; u < rig.units().size(); ++u) EXPECT_EQ(rig.units()[u]->logins(), unitLogins[u]);
    EXPECT_EQ(rig.messages().find("传入表id为空"), std::string::npos) << "a point without its table";
  } else {
    // Every connection closed: each unit logged in again, and its devices'
    // data has a hole of at least the 10 s hold-off.
    EXPECT_GE(metric(port, "ravik_logins_total"), loginsBefore + 4);
    for (size_t u = 0; u < rig.units().size(); ++u)
      EXPECT_GT(rig.units()[u]->logins(), unitLogins[u]) << rig.units()[u]->phone();
    for (const char* id : {"a1", "b1", "c1"})
      EXPECT_GE(longestGap(pointsOf(rig, "tr", id), sentAt - 2000), 10000) << id;
    EXPECT_GE(b2First - sentAt, 10000);
    EXPECT_GE(e1First - sentAt, 10000);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Reconfigure, ::testing::Values("keep", "close"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---- runs under way and commands waiting

const std::string kBusy = "13910000004";

// Two devices of three blocks each (0, 40, 80). The first document scales
// every tag by a tenth; the second reads the raw values, has a tag more
// (81, in the third block) and a third device, d3.
std::string busyDocument(bool second) {
  std::vector<std::string> devices;
  for (int station : {1, 2}) {
    std::vector<json> tags;
    for (int offset : {0, 40, 80}) {
      json t = tag(fmt::format("t{}", offset), offset);
      if (!second) t["tagValue"] = {{"minRaw", 0}, {"maxRaw", 10}, {"minValue", 0}, {"maxValue", 1}};
      tags.push_back(t);
    }
    if (second) tags.push_back(tag("t81", 81));
    devices.push_back(device(fmt::format("d{}", station), kBusy, station, tags));
  }
  if (second) devices.push_back(device("d3", kBusy, 3, {tag("t0", 0)}));
  return fmt::format(R"({{"id":"drv","tables":[{{"id":"tb","device":{{"settings":{{"interval":1}}}},"devices":[{}]}}]}})",
                     fmt::join(devices, ","));
}

// What register `offset` of `station` holds.
int busyValue(int station, int offset) { return station * 1000 + offset; }

std::string busyRegisters() {
  json map;
  for (int station : {1, 2, 3}) {
    auto& holding = map[std::to_string(station)]["holding"];
    holding["0"] = {busyValue(station, 0)};
    holding["40"] = {busyValue(station, 40)};
    holding["80"] = {busyValue(station, 80), busyValue(station, 81)};
    holding["90"] = {0};  // what the commands write
  }
  return map.dump();
}

// The point of `station`'s device as each document makes it.
json busyPoint(int station, bool second) {
  json fields;
  for (int offset : {0, 40, 80}) {
    const int raw = busyValue(station, offset);
    fields[fmt::format("t{}", offset)] = second ? json(raw) : json(raw / 10);
  }
  if (second) fields["t81"] = busyValue(station, 81);
  return fields;
}

struct Sent {
  std::string request;
  std::string device;
};

Sent sendWrite(testsupport::DriverRig& rig, const std::string& device, int n) {
  driver::RunRequest req;
  req.set_request(fmt::format("run-{}", n));
  req.set_tableid("tb");
  req.set_id(device);
  req.set_serialno("sn");
  req.set_command(json{{"id", "c1"},
                       {"name", "write"},
                       {"ops", {{{"area", "holding"}, {"dataType", "UInt16BE"}, {"offset", 90}, {"Value", n},
                                 {"single", true}}}},
                       {"params", json::object()}}
                      .dump());
  EXPECT_TRUE(rig.manager().sendRun(req));
  return {req.request(), device};
}

json answerOf(testsupport::DriverRig& rig, const std::string& request) {
  auto answer = rig.manager().waitAnswer("RunStream", request, 60s);
  if (!answer) return json{{"code", 0}, {"error", "no answer"}};
  return json::parse(answer->message, nullptr, false);
}

TEST(ReconfigureUnderWay, EveryPointWholeUnderOneDocumentAndEveryCommandAnswered) {
  testsupport::DriverRig rig(rigOptions("keep", busyDocument(false)));
  ASSERT_TRUE(rig.launch());
  ASSERT_EQ(rig.firstStartAnswer(), kAccepted);
  // Every answer 300 ms late: a run of six exchanges outlasts its period,
  // so whenever a document arrives a run is under way, and commands wait
  // behind its exchanges.
  unitsim::Fault late;
  late.kind = unitsim::Fault::Kind::Late;
  late.delay = 300ms;
  auto unit = rig.startUnit(kBusy, busyRegisters(), late);
  ASSERT_TRUE(waitFor([&] { return !pointsOf(rig, "tb", "d2").empty(); }, 25s));

  int n = 0;
  std::vector<Sent> commands;
  std::vector<std::string> seesNew, seesOld;  // commands to d3, sent after a swap
  for (int round = 0; round < 4; ++round) {
    const bool second = round % 2 == 0;
    for (int k = 0; k < 3; ++k) commands.push_back(sendWrite(rig, k % 2 ? "d2" : "d1", ++n));
    ASSERT_EQ(startAnswer(rig, fmt::format("start-{}", round + 2), busyDocument(second)), kAccepted) << round;
    (second ? seesNew : seesOld).push_back(sendWrite(rig, "d3", ++n).request);
    for (int k = 0; k < 2; ++k) commands.push_back(sendWrite(rig, k % 2 ? "d2" : "d1", ++n));
    std::this_thread::sleep_for(2500ms);
  }
  for (const Sent& c : commands) {
    const json a = answerOf(rig, c.request);
    EXPECT_EQ(a.value("code", 0), 200) << c.request << " to " << c.device << ": " << a.dump();
  }
  for (const std::string& r : seesNew) EXPECT_EQ(answerOf(rig, r).value("code", 0), 200) << r;
  for (const std::string& r : seesOld) {
    const json a = answerOf(rig, r);
    EXPECT_EQ(a.value("code", 0), 400) << r << ": d3 is not in the document in force";
    EXPECT_FALSE(a.value("error", "").empty());
  }
  EXPECT_EQ(unit->logins(), 1u);

  for (int station : {1, 2}) {
    const auto points = pointsOf(rig, "tb", fmt::format("d{}", station));
    size_t first = 0, second = 0;
    for (const Point& p : points) {
      if (p.fields == busyPoint(station, false)) {
        ++first;
      } else if (p.fields == busyPoint(station, true)) {
        ++second;
      } else {
        ADD_FAILURE() << "d" << station << ": a point of neither document: " << p.fields.dump();
      }
    }
    EXPECT_GT(first, 1u) << "d" << station;
    EXPECT_GT(second, 1u) << "d" << station;
  }
}

}  // namespace e2e_reconfigure
