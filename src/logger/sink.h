#pragma once
// The output side of the process log: how a record becomes one line of
// bytes (JSON or key=value text) and where that line goes. Every handle
// derived from one logger shares one Sink, and with it one write lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point systemNow();

// A destination for finished records. write() receives one whole line and
// is called under the sink's lock; errors are swallowed by the writer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view record) = 0;
  // Waits for background work (compression of rotated files) to finish.
  virtual void flush() {}
};

// Writes to an already open descriptor (1, 2 or a test's pipe); not owned.
std::unique_ptr<Writer> fdWriter(int fd);

enum class RecordForm { Json, Text };

// "time" forms: JSON uses up to nine fractional digits with trailing zeros
// dropped, text exactly three. Local time with its offset, "Z" for UTC.
std::string formatRecordTime(std::chrono::system_clock::time_point t, RecordForm form);

// One encoded record, newline included.
std::string encodeRecord(RecordForm form, std::chrono::system_clock::time_point t, RecordLevel level,
                         std::string_view msg, const Attrs& handle, const Attrs& extra);

class Sink {
 public:
  Sink(RecordForm form, std::unique_ptr<Writer> out, WallClock clock = systemNow);

  void emit(RecordLevel level, std::string_view msg, const Attrs& handle, const Attrs& extra);
  void flush();

 private:
  RecordForm form_;
  std::unique_ptr<Writer> out_;
  WallClock clock_;
  std::mutex mu_;
};

}  // namespace logger
