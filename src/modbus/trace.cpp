#include "modbus/trace.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "common/exit_flush.h"
#include "common/hex.h"

namespace modbus {

namespace {

// "YYYY/MM/DD HH:MM:SS " of the current second, local time. Every exchange
// traces two lines, so the text is made once per second per thread and
// reused; the thread's own copy needs no lock.
std::string_view stampNow() {
  struct Stamp {
    std::time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Stamp stamp;
  const std::time_t now = std::time(nullptr);
  if (now != stamp.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    auto end = fmt::format_to_n(stamp.text, sizeof stamp.text, "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    stamp.size = std::min(end.size, sizeof stamp.text);
    stamp.second = now;
  }
  return {stamp.text, stamp.size};
}

}  // namespace

std::string TraceLogger::line(std::string_view message) const {
  std::string out;
  appendLine(out, {message});
  return out;
}

void TraceLogger::appendLine(std::string& out, std::initializer_list<std::string_view> parts) const {
  out += prefix_;
  out += stampNow();
  for (std::string_view p : parts) out += p;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
}

void TraceLogger::log(std::string_view message) { write(line(message)); }

void TraceLogger::logFrame(std::string_view what, std::span<const uint8_t> frame, std::string_view end) {
  // The line is built in the thread's own buffer, which keeps its room
  // from one frame to the next; the bytes go straight into it as hex.
  thread_local std::string text;
  text.clear();
  text += prefix_;
  text += stampNow();
  text += "modbus: ";
  text += what;
  text += ' ';
  if (!frame.empty()) {
    const size_t at = text.size();
    text.resize(at + frame.size() * 3 - 1, ' ');
    char* out = text.data() + at;
    for (const uint8_t byte : frame) {
      common::putHex(out, byte);
      out += 3;  // past the space that follows
    }
  }
  text += end;
  if (text.back() != '\n') text.push_back('\n');
  write(text);
}

void TraceLogger::write(std::string_view text) {
  if (output_) {
    output_->append(text);
    return;
  }
  // One fwrite keeps the line whole: stdio locks the stream for the call.
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

void TraceOutput::append(std::string_view line) {
  std::lock_guard lk(pendingMu_);
  if (pending_.size() + line.size() > limit_) {
    ++dropped_;
    return;
  }
  pending_.append(line);
}

uint64_t TraceOutput::flush() {
  std::lock_guard lk(writeMu_);
  return writeOut();
}

void TraceOutput::flushWithin(std::chrono::milliseconds wait) {
  // try_lock in steps rather than a timed mutex: the ThreadSanitizer of
  // g++ 12 does not intercept pthread_mutex_clocklock, which the timed lock
  // uses, and reports each later unlock as one of an unlocked mutex.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lk(writeMu_, std::try_to_lock);
  while (!lk.owns_lock() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)lk.try_lock();
  }
  if (lk.owns_lock()) writeOut();
}

// Under writeMu_: takes what has gathered and writes it out. The batch's
// buffer is kept for the next round.
uint64_t TraceOutput::writeOut() {
  uint64_t dropped = 0;
  {
    std::lock_guard lk(pendingMu_);
    batch_.swap(pending_);
    std::swap(dropped, dropped_);
  }
  size_t done = 0;
  while (done < batch_.size()) {
    const ssize_t n = ::write(fd_, batch_.data() + done, batch_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the output is gone: these lines cannot be written anywhere
    done += static_cast<size_t>(n);
  }
  batch_.clear();
  return dropped;
}

namespace {

// Enough for a few seconds of a busy driver's exchanges (two lines of about
// 130 bytes each per exchange).
constexpr size_t kWaitingLimit = 64u << 20;
constexpr auto kWriteInterval = std::chrono::milliseconds(100);
constexpr auto kExitWait = std::chrono::seconds(1);

std::shared_ptr<TraceLogger> makeStdoutTraceLogger() {
  auto output = std::make_shared<TraceOutput>(STDOUT_FILENO, kWaitingLimit);
  auto logger = std::make_shared<TraceLogger>("test: ", output);
  std::thread([output, logger] {
    for (;;) {
      std::this_thread::sleep_for(kWriteInterval);
      if (uint64_t dropped = output->flush()) {
        logger->log(fmt::format("modbus: trace: {} lines dropped: standard output did not keep up", dropped));
      }
    }
  }).detach();
  common::atExitFlush([output] { output->flushWithin(kExitWait); });
  return logger;
}

}  // namespace

std::shared_ptr<TraceLogger> stdoutTraceLogger() {
  static const std::shared_ptr<TraceLogger> logger = makeStdoutTraceLogger();
  return logger;
}

}  // namespace modbus
