#pragma once
// A log file that rotates by size: the full file is renamed with its UTC
// rotation time before the extension (app.log -> app-2026-12-15T11-26-18.123.log),
// gzip'd to that name + ".gz" by a background thread, and old rotated files
// are pruned by count and by age.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/sink.h"

namespace logger {

struct RotationPolicy {
  std::string path;
  int64_t maxBytes = 100LL << 20;
  uint64_t maxBackups = 0;  // 0 = keep all
  int64_t maxAgeDays = 0;   // 0 = no age limit
};

// The rotated name for a rotation at time t (UTC, milliseconds).
std::string rotatedName(const std::string& path, std::chrono::system_clock::time_point t);
// The rotation time encoded in a file name of `path`'s rotated files
// (compressed or not; `compressed` tells which); nothing when the name is not
// one of them.
std::optional<std::chrono::system_clock::time_point> rotatedTime(const std::string& path, std::string_view fileName,
                                                                 bool* compressed = nullptr);

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotationPolicy policy, WallClock clock = systemNow);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void write(std::string_view record) override;
  // Waits until every rotated file is compressed and pruned.
  void flush() override;

 private:
  void openCurrent();
  void rotate();
  void requestMill();
  void millLoop();
  void millOnce();

  RotationPolicy policy_;
  WallClock clock_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millRunning_ = false;
  bool stopping_ = false;
  std::thread miller_;
};

}  // namespace logger
