// The attribution fields taken from a call context: order, conditions, the
// fallback to the default logger's identity, and the context constructors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "logger/sink.h"

namespace logger {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Turns attributes into key and text pairs so that one ElementsAre can check names, values and
// order together. An int64_t gets a "#" in front, so the number 3 reads "#3" and can't pass for
// the string "3". A value of a further type becomes "?", which makes a comparison with real text
// fail.
std::vector<std::pair<std::string, std::string>> flat(const Attrs& attrs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : attrs) {
    std::string v;
    if (const auto* s = std::get_if<std::string>(&a.value))
      v = *s;
    else if (const auto* i = std::get_if<int64_t>(&a.value))
      v = "#" + std::to_string(*i);  // a number
    else
      v = "?";
    out.emplace_back(a.key, v);
  }
  return out;
}

class ContextFields : public ::testing::Test {
 protected:
  // InitLogger replaces the process-wide default logger, and this runs before each test. The
  // Syslog pair given here is the identity that the tests expect back as the fallback service and
  // project.
  void SetUp() override {
    Config cfg;
    cfg.Output = "stderr";
    cfg.Syslog = {"proj-svc-drv", "proj"};
    InitLogger(cfg);
  }
};

TEST_F(ContextFields, AllSixteenStepsInTheirFixedOrder) {
  common::Context ctx;
  // Set in an order unlike the output order: the formatter fixes the order.
  ctx = ctx.withValue(detailKey, std::string("det"));
  ctx = ctx.withValue(flowKey, std::string("flw"));
  ctx = NewFocusContext(ctx, 3);
  ctx = NewSuggestContext(ctx, "sug");
  ctx = NewGroupContext(ctx, "grp");
  // The arguments are table, table data and module, yet the output separates them: module comes
  // before projectId, table after it, and tableData only after focus.
  ctx = NewTDMContext(ctx, "tbl", "dev", "mod");
  ctx = ctx.withValue(projectKey, std::string("prj"));
  ctx = ctx.withValue(serviceKey, std::string("svc"));
  // Only the outer text of a wrapped error reaches the stack field, so "inner" must not appear in
  // the expected list.
  ctx = ctx.withValue(stackKey, common::Error::wrap("outer", common::Error("inner")));
  ctx = ctx.withValue(tagKey, std::string("tg"));
  ctx = ctx.withValue(userIDKey, std::string("usr"));
  ctx = ctx.withValue(traceIDKey, std::string("trc"));
  // ElementsAre demands the exact sequence, so a field that is added, dropped or moved fails here.
  EXPECT_THAT(flat(getFields(ctx)),
              ElementsAre(Pair("trace_id", "trc"), Pair("user_id", "usr"), Pair("tag", "tg"), Pair("stack", "outer"),
                          Pair("logType", "__syslog__"), Pair("service", "svc"), Pair("module", "mod"),
                          Pair("projectId", "prj"), Pair("table", "tbl"), Pair("group", "grp"), Pair("suggest", "sug"),
                          Pair("focus", "#3"), Pair("tableData", "dev"), Pair("flow", "flw"), Pair("detail", "det")));
}

TEST_F(ContextFields, ServiceAndProjectFallBackOnlyWhenAbsent) {
  common::Context bare;
  // logType accompanies the service field: it appears with the default service here, and
  // disappears below when the service is empty.
  EXPECT_THAT(flat(getFields(bare)),
              ElementsAre(Pair("logType", "__syslog__"), Pair("service", "proj-svc-drv"), Pair("projectId", "proj")));
  // A present empty string suppresses the fields although defaults exist.
  auto empty = bare.withValue(serviceKey, std::string()).withValue(projectKey, std::string());
  EXPECT_TRUE(getFields(empty).empty());
  EXPECT_EQ(FromServiceContext(empty), "");
  // A value of another type counts as absent, so the defaults apply again.
  auto wrongType = bare.withValue(serviceKey, 42).withValue(projectKey, std::string_view("x"));
  EXPECT_EQ(FromServiceContext(wrongType), "proj-svc-drv");
  EXPECT_EQ(FromProjectContext(wrongType), "proj");
  // The nearest setting wins.
  auto shadowed = bare.withValue(serviceKey, std::string("a")).withValue(serviceKey, std::string());
  EXPECT_EQ(FromServiceContext(shadowed), "");
}

TEST_F(ContextFields, EmptyZeroAndForeignValuesAddNothing) {
  // Empty service and project keep the defaults out. Without them each result would hold logType,
  // service and projectId, and the empty() checks below could not succeed.
  auto ctx = common::Context().withValue(serviceKey, std::string()).withValue(projectKey, std::string());
  struct Case {
    const char* what;
    common::Context ctx;
  } cases[] = {
      {"empty strings", NewTDMContext(NewGroupContext(NewDetailContext(ctx, ""), ""), "", "", "")},
      {"zero focus", NewFocusContext(ctx, 0)},
      {"negative focus", NewFocusContext(ctx, -5)},
      {"focus of another type", ctx.withValue(focusKey, 5)},
      {"table of another type", ctx.withValue(tableKey, "char pointer")},
      {"stack that is not an error", ctx.withValue(stackKey, std::string("text"))},
      {"plain key with a logger-like name", ctx.withValue(common::ContextKey::plain("logger.table"), std::string("t"))},
  };
  for (const auto& c : cases) EXPECT_TRUE(getFields(c.ctx).empty()) << c.what;
  // A plain int under focusKey reads as 0, the same as no focus at all, so a focus has to be set
  // through NewFocusContext to count.
  EXPECT_EQ(FromFocusContext(ctx.withValue(focusKey, 5)), 0);
  EXPECT_EQ(FromStackContext(ctx), nullptr);
}

TEST_F(ContextFields, ErrorContext) {
  // The empty service and project silence the defaults, which leaves one table field. Whatever
  // else shows up below was added by NewErrorContext.
  auto base =
      NewTableContext(common::Context().withValue(serviceKey, std::string()).withValue(projectKey, std::string()), "t");

  // No error: the same context comes back.
  auto same = NewErrorContext(base, nullptr);
  EXPECT_THAT(flat(getFields(same)), ElementsAre(Pair("table", "t")));

  // A plain error sets only the detail.
  auto plain = NewErrorContext(base, common::Error("连接失败"));
  EXPECT_THAT(flat(getFields(plain)), ElementsAre(Pair("table", "t"), Pair("detail", "连接失败")));
  // The raw lookup is needed here: FromSuggestContext and FromFocusContext would give "" and 0 for
  // an unset key as well as for a stored empty or zero value.
  EXPECT_EQ(plain.value(suggestKey), nullptr);
  EXPECT_EQ(plain.value(focusKey), nullptr);

  // Advice travels along the cause chain; the detail is the outer text.
  common::Error advised = LogError{"check the wiring", 2, common::Error("timeout")};
  auto direct = NewErrorContext(base, advised);
  EXPECT_THAT(flat(getFields(direct)), ElementsAre(Pair("table", "t"), Pair("suggest", "check the wiring"),
                                                   Pair("focus", "#2"), Pair("detail", "timeout")));
  // The advice now sits one level down. Suggest and focus must be found through the cause, while
  // the detail comes from the new outer text.
  auto wrapped = NewErrorContext(base, common::Error::wrap("read failed: timeout", advised));
  EXPECT_EQ(FromDetailContext(wrapped), "read failed: timeout");
  EXPECT_EQ(FromSuggestContext(wrapped), "check the wiring");
  EXPECT_EQ(FromFocusContext(wrapped), 2);

  // Advice with zero focus still stores it, and the formatter leaves it out.
  auto zero = NewErrorContext(base, common::Error(LogError{"s", 0, common::Error("e")}));
  ASSERT_NE(zero.value(focusKey), nullptr);
  EXPECT_THAT(flat(getFields(zero)), ElementsAre(Pair("table", "t"), Pair("suggest", "s"), Pair("detail", "e")));
}

TEST_F(ContextFields, ConstructorsSetTheirKeys) {
  common::Context c;
  auto td = NewTDContext(c, "T", "D");
  EXPECT_EQ(FromTableContext(td), "T");
  EXPECT_EQ(FromTableDataContext(td), "D");
  // NewTDContext leaves the module unset, and an absent text key reads as an empty string.
  EXPECT_EQ(FromModuleContext(td), "");
  auto tdm = NewTDMContext(c, "T", "D", "M");
  EXPECT_EQ(FromModuleContext(tdm), "M");
  EXPECT_EQ(FromGroupContext(NewGroupContext(c, "G")), "G");
  EXPECT_EQ(FromSuggestContext(NewSuggestContext(c, "S")), "S");
  EXPECT_EQ(FromDetailContext(NewDetailContext(c, "X")), "X");
  EXPECT_EQ(FromTableDataContext(NewTableDataContext(c, "D2")), "D2");
  EXPECT_EQ(FromFlowContext(c.withValue(flowKey, std::string("F"))), "F");
  EXPECT_EQ(FromTraceIDContext(c), "");
  EXPECT_EQ(FromUserIDContext(c), "");
  EXPECT_EQ(FromTagContext(c), "");
  EXPECT_EQ(FromFocusContext(c), 0);
}

TEST_F(ContextFields, ContextRecordsCarryHandleThenRecordFields) {
  auto lines = std::make_shared<std::vector<std::string>>();
  // The sink takes ownership of the writer, so the test keeps its own shared pointer to the vector
  // and can still read the records afterwards.
  struct Keep final : Writer {
    std::shared_ptr<std::vector<std::string>> out;
    void write(std::string_view r) override { out->emplace_back(r); }
  };
  auto w = std::make_unique<Keep>();
  w->out = lines;
  // The threshold 0 lies between Debug (-4) and Error (8), so the error record passes and the
  // debug record is dropped. The default logger's syslog identity is handed over for the fallback
  // fields.
  Logger log(std::make_shared<Sink>(RecordForm::Json, std::move(w),
                                    [] { return std::chrono::system_clock::time_point(std::chrono::seconds(0)); }),
             Default().syslog(), std::make_shared<std::atomic<int>>(0));
  auto reqCtx = NewGroupContext(common::Context(), "g1");
  auto errCtx = NewErrorContext(NewTDContext(common::Context(), "t1", "d1"), common::Error("坏了"));
  // Each context is formatted by itself and the results are joined, the handle's first. Neither
  // context names a service, so the default identity appears twice in the record.
  log.WithContext(reqCtx).ErrorContext(errCtx, "写入失败 {}", 7);
  log.DebugContext(errCtx, "not at this level");
  ASSERT_EQ(lines->size(), 1u);
  std::string line = (*lines)[0];
  // The comparison starts at the level because the time before it depends on the local time zone.
  EXPECT_EQ(line.substr(line.find("\"level\"")),
            "\"level\":\"ERROR\",\"msg\":\"写入失败 7\","
            "\"logType\":\"__syslog__\",\"service\":\"proj-svc-drv\",\"projectId\":\"proj\",\"group\":\"g1\","
            "\"logType\":\"__syslog__\",\"service\":\"proj-svc-drv\",\"projectId\":\"proj\",\"table\":\"t1\","
            "\"tableData\":\"d1\",\"detail\":\"坏了\"}\n");
}

}  // namespace
}  // namespace logger
