// Platform calls through the session's connection to the manager stand-in.

#include "common/json/bind.h"
#include "fixture.h"

namespace sessiontest {
namespace {

// Builds the manager's reply: true gives code 200, false gives 500. On failure the tests expect
// the info text as the error; on success the result text is decoded.
driver::Response answerWith(bool status, const std::string& info, const std::string& result) {
  driver::Response r;
  r.set_status(status);
  r.set_code(status ? 200 : 500);
  r.set_info(info);
  r.set_result(result);
  return r;
}

std::vector<managersim::Call> callsOf(const managersim::ManagerSim& sim, const std::string& method) {
  std::vector<managersim::Call> out;
  for (auto& c : sim.calls())
    if (c.method == method) out.push_back(c);
  return out;
}

const common::Context bg;

TEST_F(SessionTest, WriteEventSendsTheEventDocument) {
  connect();
  entity::Event ev;
  ev.Table = "t1";
  ev.ID = "d1";
  ev.EventID = "e1";
  ev.UnixTime = 1700000000000;
  ev.Data = Value{{"z", 1}, {"a", "<x>"}};
  ASSERT_TRUE(client->WriteEvent(bg, ev));
  auto calls = callsOf(*sim, "Event");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.project(), "p1");
  EXPECT_EQ(calls[0].request.data(),
            R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":{"a":"\u003cx\u003e","z":1}})");

  // Each round blanks one field in a fresh copy and leaves the other two filled, so each field is
  // shown to be required by itself.
  for (auto blank : {&entity::Event::Table, &entity::Event::ID, &entity::Event::EventID}) {
    entity::Event bad = ev;
    bad.*blank = "";
    auto st = client->WriteEvent(bg, bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "表、设备或事件ID为空");
  }
  // Still one call: the three refused events never reached the manager.
  EXPECT_EQ(callsOf(*sim, "Event").size(), 1u);

  // The percent sequence must come through unchanged, which it would not if the text were used as
  // a format string.
  sim->setResponse("Event", answerWith(false, "存储失败 100%s", ""));
  auto st = client->WriteEvent(bg, ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "存储失败 100%s");
}

TEST_F(SessionTest, FindDeviceSendsTheIdsAndDecodesTheRecord) {
  connect();
  sim->setResponse("FindTableData", answerWith(true, "", R"({"id":"d1","name":"泵","n":3})"));
  Value target;
  // An empty table is allowed and sent as it is, whereas an empty device id is refused further
  // down.
  ASSERT_TRUE(client->FindDevice(bg, "", "d1", target));
  EXPECT_EQ(target, (Value{{"id", "d1"}, {"name", "泵"}, {"n", 3.0}}));
  auto calls = callsOf(*sim, "FindTableData");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tableData.tableid(), "");
  EXPECT_EQ(calls[0].tableData.tabledataid(), "d1");
  EXPECT_EQ(calls[0].tableData.projectid(), "p1");
  EXPECT_EQ(calls[0].tableData.service(), "s1");
  EXPECT_EQ(calls[0].tableData.driverid(), "d1");

  auto st = client->FindDevice(bg, "t", "", target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "设备ID为空");

  sim->setResponse("FindTableData", answerWith(false, "没有设备", ""));
  st = client->FindDevice(bg, "t", "d1", target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "没有设备");

  // A successful reply with an empty result is still an error, because empty text is not JSON.
  sim->setResponse("FindTableData", answerWith(true, "", ""));
  // The expected wording is taken from the parser itself, so the test pins the prefix and not the
  // parser's phrasing.
  auto emptyErr = jsonb::parse("");
  ASSERT_FALSE(emptyErr);
  st = client->FindDevice(bg, "t", "d1", target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "解析请求结果错误: " + emptyErr.error().text());
}

TEST_F(SessionTest, RunLogSendsTheEntryEvenWithAnEmptyStatus) {
  connect();
  // The empty status must appear in the document as "status":"" and not be left out. Of the fields
  // tried here, an empty serial number is the one that is refused.
  entity::Log log{"sn-1", "", 12, "done"};
  ASSERT_TRUE(client->RunLog(bg, log));
  auto calls = callsOf(*sim, "CommandLog");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.data(), R"({"serialNo":"sn-1","status":"","time":12,"desc":"done"})");
  auto st = client->RunLog(bg, entity::Log{"", "ok", 1, ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "流水号为空");
}

TEST_F(SessionTest, UpdateTableDataSendsTheRecordAndDecodesTheAnswer) {
  connect();
  sim->setResponse("UpdateTableData", answerWith(true, "", R"({"ok":true})"));
  Value target;
  ASSERT_TRUE(client->UpdateTableData(bg, "t1", "r1", {{"b", Value(2)}, {"a", Value("x")}}, target));
  EXPECT_EQ(target, (Value{{"ok", true}}));
  auto calls = callsOf(*sim, "UpdateTableData");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.data(), R"({"table":"t1","id":"r1","data":{"a":"x","b":2}})");

  // The table is blank here and the record id is not; the one message covers both.
  auto st = client->UpdateTableData(bg, "", "r1", {}, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "表或记录id为空");

  // The parser's text arrives bare here, without the prefix that FindDevice puts in front.
  sim->setResponse("UpdateTableData", answerWith(true, "", ""));
  st = client->UpdateTableData(bg, "t1", "r1", {}, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), jsonb::parse("").error().text());

  // A false status wins over a result that would decode well.
  sim->setResponse("UpdateTableData", answerWith(false, "拒绝", R"({"ok":true})"));
  st = client->UpdateTableData(bg, "t1", "r1", {}, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "拒绝");
}

// The App's form decodes into a dictionary: an answer that is not an object
// fails with the decoder's text instead of passing for success.
TEST_F(SessionTest, UpdateTableDataIntoADictionaryTakesOnlyAnObject) {
  connect();
  struct Case {
    const char* result;
    const char* error;  // empty: success
    Value target;
  };
  // Four kinds of non-object must fail with the decoder's text. Null counts as success and leaves
  // the dictionary empty.
  const Case cases[] = {
      {"42", "json: cannot unmarshal number into value of type map[string]interface {}", Value::object()},
      {R"("ok")", "json: cannot unmarshal string into value of type map[string]interface {}", Value::object()},
      {"[1,2]", "json: cannot unmarshal array into value of type map[string]interface {}", Value::object()},
      {"true", "json: cannot unmarshal bool into value of type map[string]interface {}", Value::object()},
      {"null", "", Value::object()},
      {R"({"ok":true,"n":3})", "", Value{{"ok", true}, {"n", 3.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    sim->setResponse("UpdateTableData", answerWith(true, "", c.result));
    // A fresh dictionary for each case, so that a value decoded earlier cannot make a later one
    // pass.
    Value target = Value::object();
    auto st = client->UpdateTableData(bg, "t1", "r1", {}, target);
    // Tests the first character: an empty text starts with the terminator, which is false.
    if (*c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(target, c.target);
    }
  }
}

TEST_F(SessionTest, PlatformCallsFailWithTheTransportErrorWithoutAConnection) {
  // A session that was never started has no connection at all.
  startSim();
  // Built but not started. The error's wording is left open here; it merely has to be present.
  client = std::make_unique<driver::ManagerSession>(app, drv, settingsFor(sim->port()));
  entity::Log log{"sn", "", 0, ""};
  auto st = client->RunLog(bg, log);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());

  // A manager that went away: the call fails with the transport's error
  // within the caller's deadline.
  connect();
  sim->shutdown();
  // The deadline bounds the call at 500 ms; release is called once the call has returned.
  auto [ctx, release] = bg.withTimeout(500ms);
  st = client->RunLog(ctx, log);
  release();
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(st.error().text().rfind("rpc error: code = ", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace sessiontest
