#pragma once
// The frame trace: plain lines "<prefix>YYYY/MM/DD HH:MM:SS <message>" in
// local time, written whole, whatever the process log's level is.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace modbus {

class TraceLogger {
 public:
  // `out` must outlive the logger; nothing is closed by it. Unbuffered
  // loggers flush every line; a buffered one leaves that to its owner.
  TraceLogger(std::string prefix, std::FILE* out, bool buffered = false)
      : prefix_(std::move(prefix)), out_(out), buffered_(buffered) {}

  // One line; a message that already ends with a line end gets no second one.
  void log(std::string_view message);

  // The layout of a line for `message` at the current local time.
  std::string line(std::string_view message) const;

 private:
  std::string prefix_;
  std::FILE* out_;
  bool buffered_;
};

// The trace the driver uses: standard output, prefix "test: ", buffered
// and written out at least every 100 ms and at every fflush(nullptr).
std::shared_ptr<TraceLogger> stdoutTraceLogger();

}  // namespace modbus
