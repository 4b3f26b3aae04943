#pragma once
// The frame trace: plain lines "<prefix>YYYY/MM/DD HH:MM:SS <message>" in
// local time, written whole, whatever the process log's level is.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace modbus {

// Trace lines gathered in memory for a thread of their own to write out.
// The io threads trace every exchange: appending takes a short lock and
// makes no system call, so a slow disk or a stalled standard output never
// holds up polling. Past `limit` bytes waiting, lines are dropped (and
// counted) rather than memory growing without end.
class TraceOutput {
 public:
  TraceOutput(int fd, size_t limit) : fd_(fd), limit_(limit) {}

  void append(std::string_view line);

  // Writes out what has gathered. Returns the number of lines dropped since
  // the last call.
  uint64_t flush();

  // flush() for the way out: gives a write under way on another thread
  // `wait` to finish, and gives up after that.
  void flushWithin(std::chrono::milliseconds wait);

 private:
  uint64_t writeOut();

  const int fd_;
  const size_t limit_;
  std::mutex pendingMu_;
  std::string pending_;
  uint64_t dropped_ = 0;
  std::mutex writeMu_;  // one writer at a time; held across the system call
  std::string batch_;
};

class TraceLogger {
 public:
  // `out` must outlive the logger; nothing is closed by it. Every line is
  // flushed.
  TraceLogger(std::string prefix, std::FILE* out) : prefix_(std::move(prefix)), file_(out) {}
  // Lines go to `out`, which its owner writes out.
  TraceLogger(std::string prefix, std::shared_ptr<TraceOutput> out)
      : prefix_(std::move(prefix)), output_(std::move(out)) {}

  // One line; a message that already ends with a line end gets no second one.
  void log(std::string_view message);

  // The line "modbus: <what> <frame in spaced hex><end>", built without
  // a text per part: the form every exchange traces twice.
  void logFrame(std::string_view what, std::span<const uint8_t> frame, std::string_view end = "");

  // The layout of a line for `message` at the current local time.
  std::string line(std::string_view message) const;

 private:
  void appendLine(std::string& out, std::initializer_list<std::string_view> parts) const;
  void write(std::string_view text);

  std::string prefix_;
  std::FILE* file_ = nullptr;
  std::shared_ptr<TraceOutput> output_;
};

// The trace the driver uses: standard output, prefix "test: ", written out
// every 100 ms by a thread of its own and on the process's way out.
std::shared_ptr<TraceLogger> stdoutTraceLogger();

}  // namespace modbus
