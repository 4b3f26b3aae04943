#include "logger/logger.h"

#include <unistd.h>

#include <cstdio>

#include "common/exit_flush.h"
#include "logger/rotate.h"
#include "logger/sink.h"

namespace logger {

RecordLevel getLevel(LogLevel level) {
  switch (level) {
    case 0:
    case 1:
    case 2:
      return RecordLevel::Error;
    case 3:
      return RecordLevel::Warn;
    case 5:
      return RecordLevel::Debug;
    default:
      return RecordLevel::Info;  // 4, and anything above 5
  }
}

const char* levelName(RecordLevel level) {
  switch (level) {
    case RecordLevel::Debug:
      return "DEBUG";
    case RecordLevel::Info:
      return "INFO";
    case RecordLevel::Warn:
      return "WARN";
    case RecordLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

Logger::Logger(std::shared_ptr<Sink> sink, logger::Syslog syslog, std::shared_ptr<std::atomic<int>> threshold)
    : sink_(std::move(sink)),
      syslog_(std::move(syslog)),
      threshold_(std::move(threshold)),
      attrs_(std::make_shared<const Attrs>()) {}

void Logger::SetLevel(LogLevel level) const { threshold_->store(static_cast<int>(getLevel(level))); }

bool Logger::IsLevelEnabled(LogLevel level) const { return enabled(getLevel(level)); }

bool Logger::enabled(RecordLevel level) const { return static_cast<int>(level) >= threshold_->load(); }

Logger Logger::WithField(Attrs pairs) const {
  Logger out = *this;
  auto merged = std::make_shared<Attrs>(*attrs_);
  for (auto& a : pairs) merged->push_back(std::move(a));
  out.attrs_ = std::move(merged);
  return out;
}

void Logger::Flush() const { sink_->flush(); }

Logger Logger::NewData(AttrValue data) const { return WithField({{"data", std::move(data)}}); }

Logger Logger::WithContext(const common::Context& ctx) const { return WithField(getFields(ctx)); }

void Logger::write(RecordLevel level, std::string_view msg, const Attrs& extra) const {
  if (!enabled(level)) return;
  sink_->emit(level, msg, *attrs_, extra);
}

void Logger::fatal(const std::string& msg) const {
  // A fatal record is written whatever the threshold.
  sink_->emit(RecordLevel::Error, msg, *attrs_, {});
  sink_->flush();
  common::flushForExit();
  // _exit: other threads may still be running, and static destructors
  // racing them could turn a clean status 1 into a crash.
  ::_exit(1);
}

namespace {

using Holder = std::atomic<std::shared_ptr<const Logger>>;

// Before InitLogger: text on standard error at info. Never destroyed, so
// threads that log while the process exits find it intact.
Holder& holder() {
  static Holder* h = new Holder(
      std::make_shared<const Logger>(std::make_shared<Sink>(RecordForm::Text, fdWriter(2)), logger::Syslog{},
                                     std::make_shared<std::atomic<int>>(static_cast<int>(RecordLevel::Info))));
  return *h;
}

std::unique_ptr<Writer> outputFor(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotationPolicy policy;
    policy.path = cfg.OutputFile;
    constexpr int64_t kMiB = 1 << 20;
    if (cfg.RotationSize > 0)
      policy.maxBytes = cfg.RotationSize > INT64_MAX / kMiB ? INT64_MAX : cfg.RotationSize * kMiB;
    policy.maxBackups = cfg.RotationCount;
    policy.maxAgeDays = cfg.MaxAge > 0 ? cfg.MaxAge : 0;
    return std::make_unique<RotatingFile>(std::move(policy));
  }
  if (cfg.Output == "stderr") return fdWriter(2);
  return fdWriter(1);
}

}  // namespace

void InitLogger(const Config& cfg) {
  RecordForm form = cfg.Format == "json" ? RecordForm::Json : RecordForm::Text;
  auto threshold = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  auto sink = std::make_shared<Sink>(form, outputFor(cfg));
  holder().store(std::make_shared<const Logger>(std::move(sink), cfg.Syslog, std::move(threshold)));
}

Logger Default() { return *holder().load(); }
void SetLevel(LogLevel level) { Default().SetLevel(level); }
// Asked on the poll path per device and point: the level is read through
// the shared logger, not a copy of it (a copy costs allocations).
bool IsLevelEnabled(LogLevel level) { return holder().load()->IsLevelEnabled(level); }
bool Enabled(RecordLevel level) { return holder().load()->enabled(level); }
Logger WithContext(const common::Context& ctx) { return Default().WithContext(ctx); }
void Flush() { Default().Flush(); }

}  // namespace logger
