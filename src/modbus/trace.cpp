#include "modbus/trace.h"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace modbus {

std::string TraceLogger::line(std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", prefix_, tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

void TraceLogger::log(std::string_view message) {
  const std::string text = line(message);
  // One fwrite keeps the line whole: stdio locks the stream for the call.
  std::fwrite(text.data(), 1, text.size(), out_);
  if (!buffered_) std::fflush(out_);
}

namespace {

// A busy driver writes two trace lines per exchange; one write() per line
// would cost more than the exchange itself. The lines gather in a stdio
// buffer of their own over standard output, written out at least every
// 100 ms and by every fflush(nullptr) (the process flushes all streams
// before it ends).
std::FILE* bufferedStdout() {
  int fd = ::dup(STDOUT_FILENO);
  std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!out) return nullptr;
  std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
  std::thread([out] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::fflush(out);
    }
  }).detach();
  return out;
}

}  // namespace

std::shared_ptr<TraceLogger> stdoutTraceLogger() {
  static const std::shared_ptr<TraceLogger> logger = [] {
    if (std::FILE* out = bufferedStdout()) return std::make_shared<TraceLogger>("test: ", out, true);
    return std::make_shared<TraceLogger>("test: ", stdout);
  }();
  return logger;
}

}  // namespace modbus
