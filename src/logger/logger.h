#pragma once
// The process log: levelled records in JSON or key=value text, to standard
// output, standard error or a rotating gzip'd file, with the platform's
// attribution fields taken from the call context.
//
// Message formats use fmt's syntax ("{}"); the texts themselves are the
// system's own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/error.h"
#include "common/gofmt.h"

namespace logger {

// Configuration value of the threshold: 0-2 error, 3 warn, 4 info, 5 debug,
// anything else info.
using LogLevel = uint32_t;

// Record levels, ordered; the numbers are the ones the platform uses.
enum class RecordLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
RecordLevel getLevel(LogLevel level);
const char* levelName(RecordLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = 4;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  int64_t MaxAge = 0;          // days a rotated file is kept; 0 = no limit
  int64_t RotationTime = 0;    // carried only
  int64_t RotationSize = 0;    // MiB; 0 = 100
  uint64_t RotationCount = 0;  // rotated files kept; 0 = all
  logger::Syslog Syslog;
};

using Focus = int64_t;

// Already-encoded JSON for an attribute value (written as is in JSON records,
// and as `text` in text records).
struct RawJson {
  std::string json;
  std::string text;
};

using AttrValue = std::variant<std::string, int64_t, uint64_t, double, bool, RawJson>;
struct Attr {
  std::string key;
  AttrValue value;
};
using Attrs = std::vector<Attr>;

// An error with advice for the platform's log view.
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
  common::Error ERR;
  operator common::Error() const {  // NOLINT: converts where an Error is expected
    return common::Error::withAdvice(ERR, {Suggest, Focus});
  }
};

// Where records go and how they are written; shared by every handle derived
// from one logger (sink.h).
class Sink;

class Logger {
 public:
  // A logger over `sink`, with `syslog` defaults and a shared threshold.
  Logger(std::shared_ptr<Sink> sink, logger::Syslog syslog, std::shared_ptr<std::atomic<int>> threshold);

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    logf(RecordLevel::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    logf(RecordLevel::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    logf(RecordLevel::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    logf(RecordLevel::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    logf(RecordLevel::Error, f, std::forward<A>(a)...);
  }
  // Writes an ERROR record, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    fatal(fmt::format(f, std::forward<A>(a)...));
  }

  // The "ln" forms join their operands with single spaces.
  template <class... A>
  void Debugln(A&&... a) const {
    write(RecordLevel::Debug, joinln(std::forward<A>(a)...), {});
  }
  template <class... A>
  void Infoln(A&&... a) const {
    write(RecordLevel::Info, joinln(std::forward<A>(a)...), {});
  }
  template <class... A>
  void Println(A&&... a) const {
    write(RecordLevel::Info, joinln(std::forward<A>(a)...), {});
  }
  template <class... A>
  void Warnln(A&&... a) const {
    write(RecordLevel::Warn, joinln(std::forward<A>(a)...), {});
  }
  template <class... A>
  void Errorln(A&&... a) const {
    write(RecordLevel::Error, joinln(std::forward<A>(a)...), {});
  }
  template <class... A>
  [[noreturn]] void Fatalln(A&&... a) const {
    fatal(joinln(std::forward<A>(a)...));
  }

  // Records that also carry the context fields of ctx.
  template <class... A>
  void DebugContext(const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logCtx(RecordLevel::Debug, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logCtx(RecordLevel::Info, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logCtx(RecordLevel::Warn, ctx, f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    logCtx(RecordLevel::Error, ctx, f, std::forward<A>(a)...);
  }

  void SetLevel(LogLevel level) const;
  bool IsLevelEnabled(LogLevel level) const;
  bool enabled(RecordLevel level) const;

  Logger WithField(Attrs pairs) const;
  Logger NewData(AttrValue data) const;
  Logger WithContext(const common::Context& ctx) const;

  const logger::Syslog& syslog() const { return syslog_; }

  // Waits until the output's background work (compression and pruning of
  // rotated files) is done; records themselves are never buffered.
  void Flush() const;

  // Writes one record with the handle's attributes followed by `extra`.
  void write(RecordLevel level, std::string_view msg, const Attrs& extra) const;

 private:
  template <class... A>
  void logf(RecordLevel level, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(level)) return;
    write(level, fmt::format(f, std::forward<A>(a)...), {});
  }
  template <class... A>
  void logCtx(RecordLevel level, const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const;
  [[noreturn]] void fatal(const std::string& msg) const;
  // One operand as a line printer shows it: floats in Go's %v form, errors
  // by their text, everything else through fmt.
  template <class T>
  static std::string lnOperand(const T& v) {
    if constexpr (std::is_floating_point_v<T>)
      return gofmt::floatV(static_cast<double>(v), sizeof(T) == sizeof(float) ? 32 : 64);
    else if constexpr (std::is_same_v<T, common::Error>)
      return v.text();
    else
      return fmt::format("{}", v);
  }
  template <class... A>
  static std::string joinln(const A&... a) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", first = false, out += lnOperand(a)), ...);
    return out;
  }

  std::shared_ptr<Sink> sink_;
  logger::Syslog syslog_;
  std::shared_ptr<std::atomic<int>> threshold_;
  std::shared_ptr<const Attrs> attrs_;
};

// Context keys and their readers.
extern const common::ContextKey traceIDKey, userIDKey, tagKey, stackKey, serviceKey, moduleKey, projectKey, tableKey,
    groupKey, suggestKey, focusKey, tableDataKey, flowKey, detailKey;

std::string FromTraceIDContext(const common::Context& ctx);
std::string FromUserIDContext(const common::Context& ctx);
std::string FromTagContext(const common::Context& ctx);
const common::Error* FromStackContext(const common::Context& ctx);
std::string FromServiceContext(const common::Context& ctx);
std::string FromModuleContext(const common::Context& ctx);
std::string FromProjectContext(const common::Context& ctx);
std::string FromTableContext(const common::Context& ctx);
std::string FromGroupContext(const common::Context& ctx);
std::string FromSuggestContext(const common::Context& ctx);
Focus FromFocusContext(const common::Context& ctx);
std::string FromTableDataContext(const common::Context& ctx);
std::string FromFlowContext(const common::Context& ctx);
std::string FromDetailContext(const common::Context& ctx);

common::Context NewTableContext(const common::Context& ctx, const std::string& tableId);
common::Context NewTableDataContext(const common::Context& ctx, const std::string& deviceId);
common::Context NewModuleContext(const common::Context& ctx, const std::string& module);
common::Context NewGroupContext(const common::Context& ctx, const std::string& group);
common::Context NewSuggestContext(const common::Context& ctx, const std::string& suggest);
common::Context NewFocusContext(const common::Context& ctx, Focus focus);
common::Context NewDetailContext(const common::Context& ctx, const std::string& detail);
common::Context NewTDContext(const common::Context& ctx, const std::string& tableId, const std::string& deviceId);
common::Context NewTDMContext(const common::Context& ctx, const std::string& tableId, const std::string& deviceId,
                              const std::string& module);
common::Context NewErrorContext(const common::Context& ctx, const common::Error* err);
inline common::Context NewErrorContext(const common::Context& ctx, const common::Error& err) {
  return NewErrorContext(ctx, &err);
}

// The context formatter: the attribution fields of ctx, in their fixed order.
Attrs getFields(const common::Context& ctx);

// The default logger and the global functions that use it.
void InitLogger(const Config& cfg);
Logger Default();
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
bool Enabled(RecordLevel level);
Logger WithContext(const common::Context& ctx);
void Flush();

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Infoln(A&&... a) {
  Default().Infoln(std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default().Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default().Errorf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorln(A&&... a) {
  Default().Errorln(std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default().Fatalf(f, std::forward<A>(a)...);
}

template <class... A>
void Logger::logCtx(RecordLevel level, const common::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
  if (!enabled(level)) return;
  write(level, fmt::format(f, std::forward<A>(a)...), getFields(ctx));
}

}  // namespace logger
