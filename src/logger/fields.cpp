// Context keys, their readers and constructors, and the context formatter.
#include "logger/logger.h"

namespace logger {

// Each key goes with one stored type: common::Error for stackKey, Focus for focusKey and
// std::string for the rest. Code that sets a value directly must use that exact type, or the
// readers below treat it as unset. The extern declarations in the header give these constants
// external linkage, so other sources share the same key objects.
const common::ContextKey traceIDKey = common::ContextKey::unique("logger.traceID");
const common::ContextKey userIDKey = common::ContextKey::unique("logger.userID");
const common::ContextKey tagKey = common::ContextKey::unique("logger.tag");
const common::ContextKey stackKey = common::ContextKey::unique("logger.stack");
const common::ContextKey serviceKey = common::ContextKey::unique("logger.service");
const common::ContextKey moduleKey = common::ContextKey::unique("logger.module");
const common::ContextKey projectKey = common::ContextKey::unique("logger.project");
const common::ContextKey tableKey = common::ContextKey::unique("logger.table");
const common::ContextKey groupKey = common::ContextKey::unique("logger.group");
const common::ContextKey suggestKey = common::ContextKey::unique("logger.suggest");
const common::ContextKey focusKey = common::ContextKey::unique("logger.focus");
const common::ContextKey tableDataKey = common::ContextKey::unique("logger.tableData");
const common::ContextKey flowKey = common::ContextKey::unique("logger.flow");
const common::ContextKey detailKey = common::ContextKey::unique("logger.detail");

namespace {

// A value of another type than the key's counts as absent.
std::string stringOf(const common::Context& ctx, const common::ContextKey& key) {
  // An unset key and an empty string look the same to callers of this helper, which suits fields
  // that are dropped when empty.
  const auto* s = ctx.valueAs<std::string>(key);
  return s ? *s : std::string();
}

}  // namespace

std::string FromTraceIDContext(const common::Context& ctx) { return stringOf(ctx, traceIDKey); }
std::string FromUserIDContext(const common::Context& ctx) { return stringOf(ctx, userIDKey); }
std::string FromTagContext(const common::Context& ctx) { return stringOf(ctx, tagKey); }
// Returns a pointer, not a copy; null means that no error is attached, and getFields checks for
// it.
const common::Error* FromStackContext(const common::Context& ctx) { return ctx.valueAs<common::Error>(stackKey); }
std::string FromModuleContext(const common::Context& ctx) { return stringOf(ctx, moduleKey); }
std::string FromTableContext(const common::Context& ctx) { return stringOf(ctx, tableKey); }
std::string FromGroupContext(const common::Context& ctx) { return stringOf(ctx, groupKey); }
std::string FromSuggestContext(const common::Context& ctx) { return stringOf(ctx, suggestKey); }
std::string FromTableDataContext(const common::Context& ctx) { return stringOf(ctx, tableDataKey); }
std::string FromFlowContext(const common::Context& ctx) { return stringOf(ctx, flowKey); }
std::string FromDetailContext(const common::Context& ctx) { return stringOf(ctx, detailKey); }

Focus FromFocusContext(const common::Context& ctx) {
  const auto* f = ctx.valueAs<Focus>(focusKey);
  // Unset reads as 0, which getFields leaves out just like an explicit 0.
  return f ? *f : 0;
}

// Service and project fall back to the default logger's identity only when
// nobody set them; an explicit empty string means "do not attribute".
std::string FromServiceContext(const common::Context& ctx) {
  // Tests the pointer instead of using stringOf, which would lose the difference between unset and
  // empty.
  if (const auto* s = ctx.valueAs<std::string>(serviceKey)) return *s;
  // Default() returns a temporary Logger, so the name has to be copied out within this statement;
  // a reference to it would dangle. The fallback is the default logger's name even when another
  // Logger asked for the fields.
  return Default().syslog().ServiceName;
}

std::string FromProjectContext(const common::Context& ctx) {
  if (const auto* s = ctx.valueAs<std::string>(projectKey)) return *s;
  return Default().syslog().ProjectId;
}

common::Context NewTableContext(const common::Context& ctx, const std::string& tableId) {
  // The given context is left as it is; the caller must go on with the returned one for the field
  // to appear.
  return ctx.withValue(tableKey, tableId);
}
common::Context NewTableDataContext(const common::Context& ctx, const std::string& deviceId) {
  return ctx.withValue(tableDataKey, deviceId);
}
common::Context NewModuleContext(const common::Context& ctx, const std::string& module) {
  return ctx.withValue(moduleKey, module);
}
common::Context NewGroupContext(const common::Context& ctx, const std::string& group) {
  return ctx.withValue(groupKey, group);
}
common::Context NewSuggestContext(const common::Context& ctx, const std::string& suggest) {
  return ctx.withValue(suggestKey, suggest);
}
// The Focus parameter turns a plain int argument into int64_t before it is stored, so
// FromFocusContext finds the type it asks for.
common::Context NewFocusContext(const common::Context& ctx, Focus focus) { return ctx.withValue(focusKey, focus); }
common::Context NewDetailContext(const common::Context& ctx, const std::string& detail) {
  return ctx.withValue(detailKey, detail);
}
common::Context NewTDContext(const common::Context& ctx, const std::string& tableId, const std::string& deviceId) {
  // Each call wraps the context returned by the inner one; passing ctx to both would lose the
  // table.
  return NewTableDataContext(NewTableContext(ctx, tableId), deviceId);
}
common::Context NewTDMContext(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                              const std::string& module) {
  return NewModuleContext(NewTDContext(ctx, tableId, deviceId), module);
}

common::Context NewErrorContext(const common::Context& ctx, const common::Error* err) {
  // A null error adds nothing, so callers can pass a result on without testing it first.
  if (err == nullptr) return ctx;
  common::Context out = NewDetailContext(ctx, err->text());
  // Without advice, a suggestion or focus already in ctx stays visible next to the new detail.
  // With advice both are replaced, and an empty suggestion or a focus of 0 then hides the earlier
  // one from the record.
  if (const auto* advice = err->advice()) {
    out = NewSuggestContext(out, advice->suggest);
    out = NewFocusContext(out, static_cast<Focus>(advice->focus));
  }
  return out;
}

// The order of the calls is the order of the fields in the record. WithContext stores the result
// in a handle and logCtx passes it as extra attributes; neither removes duplicates, so using both
// with one context writes the fields twice.
Attrs getFields(const common::Context& ctx) {
  Attrs out;
  auto addText = [&out](const char* key, std::string value) {
    if (!value.empty()) out.push_back({key, std::move(value)});
  };
  addText("trace_id", FromTraceIDContext(ctx));
  addText("user_id", FromUserIDContext(ctx));
  addText("tag", FromTagContext(ctx));
  // The stack is added whenever an error is present, even if its text is empty.
  if (const auto* stack = FromStackContext(ctx)) out.push_back({"stack", stack->text()});
  // No tracing facility is linked in, so there is never a span to report
  // ("traceId", "spanId").
  if (std::string service = FromServiceContext(ctx); !service.empty()) {
    // The explicit std::string makes sure that the variant holds text; a bare literal is a
    // pointer, which can also convert to bool. An empty service drops both logType and service,
    // which is how a record opts out of attribution.
    out.push_back({"logType", std::string("__syslog__")});
    out.push_back({"service", std::move(service)});
  }
  addText("module", FromModuleContext(ctx));
  addText("projectId", FromProjectContext(ctx));
  addText("table", FromTableContext(ctx));
  addText("group", FromGroupContext(ctx));
  addText("suggest", FromSuggestContext(ctx));
  // Only positive values are written; zero and negative ones are dropped.
  if (Focus f = FromFocusContext(ctx); f > 0) out.push_back({"focus", static_cast<int64_t>(f)});
  addText("tableData", FromTableDataContext(ctx));
  addText("flow", FromFlowContext(ctx));
  addText("detail", FromDetailContext(ctx));
  return out;
}

}  // namespace logger
