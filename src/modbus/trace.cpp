#include "modbus/trace.h"

#include <fmt/format.h>

#include <ctime>

namespace modbus {

std::string TraceLogger::line(std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", prefix_,
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec, message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void TraceLogger::log(std::string_view message) {
  const std::string text = line(message);
  std::lock_guard l(m_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<TraceLogger> stdoutTraceLogger() {
  static const std::shared_ptr<TraceLogger> logger = std::make_shared<TraceLogger>("test: ", stdout);
  return logger;
}

}  // namespace modbus
