// Requests on the seven streams against the manager stand-in.

#include <future>

#include "common/json/bind.h"
#include "fixture.h"

namespace sessiontest {
namespace {

// The exact bytes of a success without a value. Comparing text and not parsed JSON also fixes the
// key order and the absence of spaces.
const std::string kAccepted = R"({"code":200,"error":"","result":null})";

TEST_F(SessionTest, StreamsCarryIdentityMetadataHexEncodedWithLowerCaseKeys) {
  connect();
  for (const char* stream : {"SchemaStream", "StartStream", "RunStream", "WriteTagStream", "BatchRunStream",
                             "DebugStream", "HttpProxyStream"}) {
    auto md = sim->metadata(stream);
    // Checked before the find calls below, since dereferencing a missing entry would be undefined.
    ASSERT_EQ(md.count("serviceid"), 1u) << stream;
    // Two hex digits per byte: "s" is 73 and "1" is 31, so "s1" becomes 7331. In the same way "p1"
    // gives 7031 and "d1" gives 6431.
    EXPECT_EQ(md.find("serviceid")->second, "7331") << stream;
    EXPECT_EQ(md.find("projectid")->second, "7031") << stream;
    EXPECT_EQ(md.find("driverid")->second, "6431") << stream;
    // Three Chinese characters: nine UTF-8 bytes, eighteen hex digits.
    EXPECT_EQ(md.find("drivername")->second, "e9a9b1e58aa8e599a8") << stream;
    EXPECT_EQ(md.count("serviceId"), 0u) << stream;
  }
  EXPECT_EQ(client->streamCount(), 7);
}

// The document holds fields the session has no use for, such as "extra" and "driverOnly". The
// driver must get the text byte for byte, which decoding and encoding it again could not promise.
TEST_F(SessionTest, AcceptedStartIsAnsweredWithExactBytesAndGetsTheWholeDocument) {
  const std::string doc =
      R"({"id":"i1","groupId":"","tables":[{"id":"A","devices":[{"id":"d1","extra":1}]}],"driverOnly":{"x":[1,2]}})";
  connect();
  ASSERT_TRUE(sim->sendStart("s-1", doc));
  EXPECT_EQ(answer("StartStream", "s-1"), kAccepted);
  // Waiting for the answer first means the driver's Start has already returned, so the record is
  // complete.
  ASSERT_EQ(drv->starts().size(), 1u);
  EXPECT_EQ(drv->starts()[0], doc);
}

TEST_F(SessionTest, StartDocumentFromTheManagerArrivesWhenTheStreamOpens) {
  managersim::ManagerSim::Options opts;
  opts.startDocument = R"({"id":"i1","tables":[{"id":"T","devices":[{"id":"dev"}]}]})";
  connect(opts);
  EXPECT_EQ(answer("StartStream", "start-1"), kAccepted);
  EXPECT_EQ(client->tableOfDevice("dev"), "T");
}

TEST_F(SessionTest, StartThatFailsIsAnswered400WithTheDriverText) {
  drv->onStart = [](const common::Context&, const std::string&) -> common::Status {
    return common::fail("配置错误: <bad> & more");
  };
  connect();
  ASSERT_TRUE(sim->sendStart("s-1", R"({"id":"i"})"));
  EXPECT_EQ(answer("StartStream", "s-1"),
            R"({"code":400,"error":"配置错误: \u003cbad\u003e \u0026 more","result":null})");
}

TEST_F(SessionTest, UndecodableStartIsAnswered400AndChangesNothing) {
  connect();
  // A valid document first, so that there is state to keep.
  ASSERT_TRUE(sim->sendStart("ok", R"({"debug":true,"groupId":"g1","tables":[{"id":"A","devices":[{"id":"d1"}]}]})"));
  ASSERT_EQ(answer("StartStream", "ok"), kAccepted);

  struct Case {
    const char* name;
    std::string doc;
  };
  // Most of these pair the bad field with a good one that would change something: a table B, debug
  // off or group g2. If a document were applied piece by piece until the error, the checks after
  // the loop would notice.
  const std::vector<Case> cases = {
      {"not json", "not json at all"},
      {"debug as text", R"({"debug":"yes","tables":[{"id":"B","devices":[{"id":"d1"}]}]})"},
      {"tables as object", R"({"debug":false,"tables":{"id":"B"}})"},
      {"device id as number", R"({"groupId":"g2","tables":[{"id":"B","devices":[{"id":7}]}]})"},
      {"empty", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "bad-" + std::to_string(n++);
    ASSERT_TRUE(sim->sendStart(id, c.doc)) << c.name;
    // Decoding the same text here yields the expected error, so the test does not fix the
    // decoder's wording. The probe is new for each case.
    entity::Instance probe;
    auto expected = jsonb::decode(c.doc, probe);
    ASSERT_FALSE(expected) << c.name;
    std::string want;
    nlohmann::json j = {{"code", 400}, {"error", expected.error().text()}, {"result", nullptr}};
    std::string got = answer("StartStream", id);
    auto parsed = nlohmann::json::parse(got, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.name << ": " << got;
    // Compared as parsed JSON, so escaping does not matter; the next check pins the order of the
    // leading keys.
    EXPECT_EQ(parsed, j) << c.name;
    EXPECT_EQ(got.rfind(R"({"code":400,"error":)", 0), 0u) << c.name;
  }
  // Just the first, valid document reached the driver; the bad ones were answered without calling
  // Start.
  EXPECT_EQ(drv->starts().size(), 1u);
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  EXPECT_EQ(driver::Cfg().GroupID(), "g1");
  // Several of the bad documents place a device in table B, so an answer of A shows the old cache
  // was kept.
  EXPECT_EQ(client->tableOfDevice("d1"), "A");
  EXPECT_EQ(client->tablesOfDevice("d1"), (std::set<std::string>{"A"}));
}

TEST_F(SessionTest, DebugSwitchSetsTheLevelAndAbsenceKeepsIt) {
  connect();
  // Begins below debug level, so the first step has to raise it visibly.
  logger::SetLevel(4);
  struct Step {
    std::string doc;
    bool debugEnabled;
  };
  // The order matters, because each step starts from the level the one before it left. A document
  // without the switch follows both an "on" and an "off", so keeping the level is shown in both
  // directions.
  const std::vector<Step> steps = {
      {R"({"debug":true})", true},   {R"({"id":"no switch"})", true},
      {R"({"debug":false})", false}, {R"({"id":"no switch again"})", false},
      {R"({"DEBUG":true})", true},  // keys match without regard to case
  };
  int n = 0;
  for (const auto& s : steps) {
    std::string id = "d-" + std::to_string(n++);
    ASSERT_TRUE(sim->sendStart(id, s.doc));
    // The level is read after the answer has arrived, when the start document has been dealt with.
    ASSERT_EQ(answer("StartStream", id), kAccepted) << s.doc;
    EXPECT_EQ(logger::IsLevelEnabled(5), s.debugEnabled) << s.doc;
  }
}

TEST_F(SessionTest, CachesFollowTheLatestStartDocument) {
  connect();
  ASSERT_TRUE(sim->sendStart("1", R"({"tables":[{"id":"A","devices":[{"id":"d1"},{"id":"d2"}]},
                                       {"id":"B","devices":[{"id":"d1"}]}]})"));
  ASSERT_EQ(answer("StartStream", "1"), kAccepted);
  // Device d1 is listed in A and then in B. The single lookup gives the later table, while the set
  // lookup keeps both.
  EXPECT_EQ(client->tableOfDevice("d1"), "B");
  EXPECT_EQ(client->tablesOfDevice("d1"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(client->tableOfDevice("d2"), "A");
  EXPECT_EQ(client->tablesOfDevice("d2"), (std::set<std::string>{"A"}));
  // An unknown device gives an empty result in both lookups and not an error.
  EXPECT_FALSE(client->tableOfDevice("unknown"));
  EXPECT_TRUE(client->tablesOfDevice("unknown").empty());

  // A new document replaces the caches whole.
  ASSERT_TRUE(sim->sendStart("2", R"({"tables":[{"id":"C","devices":[{"id":"d3"}]}]})"));
  ASSERT_EQ(answer("StartStream", "2"), kAccepted);
  EXPECT_FALSE(client->tableOfDevice("d1"));
  EXPECT_TRUE(client->tablesOfDevice("d1").empty());
  EXPECT_EQ(client->tableOfDevice("d3"), "C");
}

// A document whose header reads but which the driver refuses leaves the
// driver polling under the one before: the caches go back to that one, so
// its devices' points still find their tables.
TEST_F(SessionTest, CachesGoBackToTheLastTakenDocumentWhenTheDriverRefusesTheLatest) {
  drv->onStart = [](const common::Context&, const std::string& config) -> common::Status {
    if (config.find("refused") != std::string::npos) return common::fail("refused");
    return {};
  };
  connect();
  ASSERT_TRUE(sim->sendStart("1", R"({"tables":[{"id":"A","devices":[{"id":"d1"}]}]})"));
  ASSERT_EQ(answer("StartStream", "1"), kAccepted);
  ASSERT_TRUE(sim->sendStart("2", R"({"id":"refused","tables":[{"id":"C","devices":[{"id":"d3"}]}]})"));
  EXPECT_EQ(answer("StartStream", "2"), R"({"code":400,"error":"refused","result":null})");
  EXPECT_EQ(client->tableOfDevice("d1"), "A");
  EXPECT_EQ(client->tablesOfDevice("d1"), (std::set<std::string>{"A"}));
  EXPECT_FALSE(client->tableOfDevice("d3"));

  ASSERT_TRUE(sim->sendStart("3", R"({"tables":[{"id":"B","devices":[{"id":"d2"}]}]})"));
  ASSERT_EQ(answer("StartStream", "3"), kAccepted);
  EXPECT_FALSE(client->tableOfDevice("d1"));
  EXPECT_EQ(client->tableOfDevice("d2"), "B");
}

TEST_F(SessionTest, GroupIdIsReplacedOnlyByANonEmptyOneAndReachesLaterRecords) {
  // Set before connecting, to stand for a group that was there before any start document came.
  driver::Cfg().SetGroupID("configured");
  std::promise<std::string> group;
  drv->onRun = [&](const common::Context& ctx, const entity::Command&) -> common::Result<Value> {
    group.set_value(logger::FromGroupContext(ctx));
    return Value(nullptr);
  };
  connect();
  // An empty group id in the document must not wipe the configured one.
  ASSERT_TRUE(sim->sendStart("1", R"({"groupId":""})"));
  ASSERT_EQ(answer("StartStream", "1"), kAccepted);
  EXPECT_EQ(driver::Cfg().GroupID(), "configured");

  ASSERT_TRUE(sim->sendStart("2", R"({"groupId":"g-new"})"));
  ASSERT_EQ(answer("StartStream", "2"), kAccepted);
  EXPECT_EQ(driver::Cfg().GroupID(), "g-new");

  // The driver sees the new group in its request context, and the health
  // check's records carry it from then on.
  ASSERT_TRUE(sim->sendRun(runRequest("r", "t", "d", "{}")));
  // Blocks until the handler has run; the request context must carry the group taken from the
  // document.
  EXPECT_EQ(group.get_future().get(), "g-new");
  // Records written before the change carry the old group, so the test counts them and waits for
  // one more before looking at the last.
  int before = logs.count("健康检查: 开始");
  ASSERT_TRUE(logs.waitFor("健康检查: 开始", before + 1, 3s));
  EXPECT_EQ(logs.withMsg("健康检查: 开始").back().value("group", ""), "g-new");
  driver::Cfg().SetGroupID("");
}

TEST_F(SessionTest, SchemaTextTravelsAsAJsonString) {
  drv->onSchema = [](const common::Context&) -> common::Result<std::string> {
    return std::string(R"({"type":"object","title":"<a&b>"})");
  };
  connect();
  ASSERT_TRUE(sim->sendSchema("sc-1"));
  EXPECT_EQ(answer("SchemaStream", "sc-1"),
            R"({"code":200,"error":"","result":"{\"type\":\"object\",\"title\":\"\u003ca\u0026b\u003e\"}"})");
}

TEST_F(SessionTest, CommandReachesTheDriverAndItsResultIsEncoded) {
  std::promise<entity::Command> seen;
  drv->onRun = [&](const common::Context& ctx, const entity::Command& cmd) -> common::Result<Value> {
    seen.set_value(cmd);
    // Table, device, module and a deadline must be in the context by the time the handler runs. A
    // mismatch fails the test although the handler still returns its value.
    EXPECT_EQ(logger::FromTableContext(ctx), "t1");
    EXPECT_EQ(logger::FromTableDataContext(ctx), "dev1");
    EXPECT_EQ(logger::FromModuleContext(ctx), "执行指令");
    EXPECT_TRUE(ctx.deadline().has_value());
    // The keys are given as b, a and expected sorted as a, b in the answer.
    return Value{{"b", 2.5}, {"a", {1, 2}}};
  };
  connect();
  ASSERT_TRUE(sim->sendRun(runRequest("r1", "t1", "dev1", R"({"cmd":"open"})")));
  EXPECT_EQ(answer("RunStream", "r1"), R"({"code":200,"error":"","result":{"a":[1,2],"b":2.5}})");
  auto cmd = seen.get_future().get();
  EXPECT_EQ(cmd.Table, "t1");
  EXPECT_EQ(cmd.Id, "dev1");
  EXPECT_EQ(cmd.SerialNo, "sn-r1");
  EXPECT_EQ(std::string(cmd.Command.begin(), cmd.Command.end()), R"({"cmd":"open"})");
}

// Each handler puts a mark of its own into the result, so a request routed to the wrong operation
// would show in the answer. The handlers also check the module name that belongs to their stream.
TEST_F(SessionTest, EveryStreamAnswersWithItsOwnOperation) {
  drv->onWriteTag = [](const common::Context& ctx, const entity::Command& c) -> common::Result<Value> {
    EXPECT_EQ(logger::FromModuleContext(ctx), "写数据点");
    return Value("wt:" + c.Id);
  };
  drv->onBatchRun = [](const common::Context& ctx, const entity::BatchCommand& b) -> common::Result<Value> {
    EXPECT_EQ(logger::FromModuleContext(ctx), "批量执行指令");
    EXPECT_EQ(logger::FromTableContext(ctx), "tb");
    return Value(b.Table + ":" + std::to_string(b.Ids.size()) + ":" + b.SerialNo + ":" +
                 std::string(b.Command.begin(), b.Command.end()));
  };
  drv->onDebug = [](const common::Context& ctx, const std::string& data) -> common::Result<Value> {
    EXPECT_EQ(logger::FromModuleContext(ctx), "调试");
    return Value("dbg:" + data);
  };
  connect();
  ASSERT_TRUE(sim->sendWriteTag(runRequest("w1", "t", "dev9", "{}")));
  // Traced through the handler: table tb, two ids, serial sn and command go give "tb:2:sn:go".
  driver::BatchRunRequest b;
  b.set_request("b1");
  b.set_tableid("tb");
  b.add_id("x");
  b.add_id("y");
  b.set_serialno("sn");
  b.set_command("go");
  ASSERT_TRUE(sim->sendBatchRun(b));
  driver::Debug d;
  d.set_request("g1");
  d.set_data("\x01raw");
  ASSERT_TRUE(sim->sendDebug(d));
  EXPECT_EQ(answer("WriteTagStream", "w1"), R"({"code":200,"error":"","result":"wt:dev9"})");
  EXPECT_EQ(answer("BatchRunStream", "b1"), R"({"code":200,"error":"","result":"tb:2:sn:go"})");
  EXPECT_EQ(answer("DebugStream", "g1"), R"({"code":200,"error":"","result":"dbg:\u0001raw"})");
  // Write tag takes the same request type as run, yet must not end up in the driver's Run.
  EXPECT_EQ(drv->calls("Run"), 0);
}

TEST_F(SessionTest, ProxyHeadersAreDecodedOrRefusedBeforeTheDriver) {
  // The handler runs on the session's threads while the test owns the list, so both sides take
  // this lock.
  std::mutex mu;
  std::vector<driver::Headers> seen;
  drv->onHttpProxy = [&](const common::Context&, const std::string& type, const driver::Headers& h,
                         const std::string& body) -> common::Result<Value> {
    std::lock_guard lock(mu);
    seen.push_back(h);
    return Value(type + " " + body);
  };
  connect();
  auto send = [&](const std::string& id, const std::string& headers) {
    driver::HttpProxyRequest r;
    r.set_request(id);
    r.set_type("GET");
    r.set_headers(headers);
    r.set_data("body");
    ASSERT_TRUE(sim->sendHttpProxy(r));
  };
  send("h1", R"({"X-Token":["abc"]})");
  EXPECT_EQ(answer("HttpProxyStream", "h1"), R"({"code":200,"error":"","result":"GET body"})");
  // Empty header text means no headers; it is not refused as bad JSON.
  send("h2", "");
  EXPECT_EQ(answer("HttpProxyStream", "h2"), R"({"code":200,"error":"","result":"GET body"})");

  driver::Headers probe;
  auto err = jsonb::decode("{not json", probe);
  ASSERT_FALSE(err);
  // Refused with the stream's prefix followed by the decoder's own text, which was obtained just
  // above.
  send("h3", "{not json");
  auto got = nlohmann::json::parse(answer("HttpProxyStream", "h3"));
  EXPECT_EQ(got["code"], 400);
  EXPECT_EQ(got["error"], "httpProxy流错误:" + err.error().text());
  // Valid JSON of the wrong shape: a header's value has to be a list.
  send("h4", R"({"X-Token":"not a list"})");
  EXPECT_EQ(nlohmann::json::parse(answer("HttpProxyStream", "h4"))["code"], 400);

  std::lock_guard lock(mu);
  // Four requests were sent but two arrived, so the ones with bad headers were refused before the
  // driver was called.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (driver::Headers{{"X-Token", {"abc"}}}));
  EXPECT_TRUE(seen[1].empty());
}

TEST_F(SessionTest, DriverThatThrowsIsAnswered400AndTheNextRequestWorks) {
  std::atomic<int> n{0};
  drv->onRun = [&](const common::Context&, const entity::Command& c) -> common::Result<Value> {
    ++n;
    // The three failures take different routes: a standard exception, a thrown int that has no
    // text of its own, and an ordinary error result. All three must give code 400 and leave the
    // stream usable.
    if (c.Id == "boom") throw std::runtime_error("设备炸了");
    if (c.Id == "int") throw 42;
    if (c.Id == "fail") return common::fail("执行失败");
    return Value(nullptr);
  };
  connect();
  ASSERT_TRUE(sim->sendRun(runRequest("r1", "t", "boom", "{}")));
  EXPECT_EQ(answer("RunStream", "r1"), R"({"code":400,"error":"设备炸了","result":null})");
  ASSERT_TRUE(sim->sendRun(runRequest("r2", "t", "int", "{}")));
  auto second = nlohmann::json::parse(answer("RunStream", "r2"));
  EXPECT_EQ(second["code"], 400);
  // With no message to quote, the error has to name the thrown type.
  EXPECT_NE(second["error"].get<std::string>().find("int"), std::string::npos);
  ASSERT_TRUE(sim->sendRun(runRequest("r3", "t", "fail", "{}")));
  EXPECT_EQ(answer("RunStream", "r3"), R"({"code":400,"error":"执行失败","result":null})");
  ASSERT_TRUE(sim->sendRun(runRequest("r4", "t", "ok", "{}")));
  EXPECT_EQ(answer("RunStream", "r4"), kAccepted);
  // Shows that each request reached the driver once, with none skipped or repeated after a throw.
  EXPECT_EQ(n.load(), 4);
  // The log record uses the exception's text as its message, and its stack field names the
  // exception type.
  auto rec = logs.withMsg("设备炸了");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].value("level", ""), "ERROR");
  EXPECT_NE(rec[0].value("stack", "").find("runtime_error"), std::string::npos);
}

TEST_F(SessionTest, ResultThatCannotBeEncodedLeavesTheMessageEmpty) {
  drv->onRun = [](const common::Context&, const entity::Command&) -> common::Result<Value> {
    // JSON has no form for NaN, so this value makes the encoding fail after the driver has already
    // succeeded.
    return Value(std::nan(""));
  };
  connect();
  ASSERT_TRUE(sim->sendRun(runRequest("r1", "t", "d", "{}")));
  auto a = sim->waitAnswer("RunStream", "r1", 5s);
  // The answer must still arrive, so that the manager is not left waiting; it is merely empty.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message, "");
}

TEST_F(SessionTest, RequestsOfOneStreamRunAtTheSameTime) {
  std::promise<void> quickDone;
  auto quick = quickDone.get_future().share();
  // The shared future is captured by value, so the handler holds its own handle to the signal.
  drv->onRun = [&, quick](const common::Context&, const entity::Command& c) -> common::Result<Value> {
    if (c.Id == "slow") {
      // Finishes only once the quick one has been answered; if requests of
      // one stream were serialised this would time out.
      if (quick.wait_for(5s) != std::future_status::ready) return common::fail("quick one never ran");
      return Value("slow");
    }
    return Value("quick");
  };
  connect();
  ASSERT_TRUE(sim->sendRun(runRequest("first", "t", "slow", "{}")));
  ASSERT_TRUE(sim->sendRun(runRequest("second", "t", "quick", "{}")));
  // The second answer must be in before the first command is let go, which fixes the order checked
  // at the end.
  ASSERT_TRUE(sim->waitAnswer("RunStream", "second", 5s));
  quickDone.set_value();
  EXPECT_EQ(answer("RunStream", "first"), R"({"code":200,"error":"","result":"slow"})");
  auto all = sim->answers();
  std::vector<std::string> order;
  for (const auto& a : all)
    if (a.stream == "RunStream") order.push_back(a.request);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST_F(SessionTest, CommandStillRunningWhenTheConnectionDropsIsCarriedOutAndItsSendFailureLogged) {
  // Two signals steer the command: the first tells the test that the handler has begun, the second
  // lets it finish.
  std::promise<void> entered, release;
  auto releaseF = release.get_future().share();
  std::atomic<bool> finished{false};
  drv->onRun = [&, releaseF](const common::Context&, const entity::Command&) -> common::Result<Value> {
    entered.set_value();
    releaseF.wait();
    finished = true;
    return Value("done");
  };
  connect();
  ASSERT_TRUE(sim->sendRun(runRequest("r1", "t", "d", "{}")));
  // Without this wait the manager could go away before the command reached the driver, and nothing
  // would be in flight.
  entered.get_future().wait();
  sim->shutdown();  // the manager goes away with the command in flight
  // Once a new stream has failed to open, the old connection is surely gone, so the result
  // released next has nowhere to go.
  ASSERT_TRUE(logs.waitFor("执行指令: stream创建错误", 1, 5s));
  release.set_value();
  // The result is not dropped silently: the failed send must leave a record.
  EXPECT_TRUE(logs.waitFor("执行指令: 执行指令结果返回到驱动管理错误", 1, 5s));
  // Set before the handler returns, hence before the send that was just seen failing.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace sessiontest
