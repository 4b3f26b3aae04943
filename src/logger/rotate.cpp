#include "logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

namespace logger {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLen = 23;  // 2026-12-15T11-26-18.123

// "dir/app.log" -> {"dir/app", ".log"}; the extension is that of the file
// name only, so a dotted folder does not count.
std::pair<std::string, std::string> splitExt(const std::string& path) {
  fs::path p(path);
  std::string ext = p.filename().extension().string();
  return {path.substr(0, path.size() - ext.size()), ext};
}

bool parseStamp(std::string_view s, system_clock::time_point& out) {
  if (s.size() != kStampLen) return false;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLen; ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  auto num = [&s](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  out = system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(20, 3));
  return true;
}

// Compresses src to src + ".gz" through a temporary name, so that a crash
// never leaves a truncated .gz beside a removed original. The original is
// removed only after the compressed copy is complete.
bool gzipFile(const std::string& src) {
  std::string dst = src + std::string(kGz);
  std::string tmp = dst + ".tmp";
  FILE* in = std::fopen(src.c_str(), "rb");
  if (!in) return false;
  gzFile out = gzopen(tmp.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[1 << 16];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    if (n < sizeof buf) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  std::fclose(in);
  if (out && gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) {
    struct stat st {};
    if (::stat(src.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
    fs::rename(tmp, dst, ec);
    ok = !ec;
  }
  if (!ok) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

}  // namespace

std::string rotatedName(const std::string& path, system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto [stem, ext] = splitExt(path);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, ext);
}

std::optional<system_clock::time_point> rotatedTime(const std::string& path, std::string_view name, bool* compressed) {
  auto [stem, ext] = splitExt(path);
  std::string prefix = fs::path(stem).filename().string() + "-";
  auto match = [&](std::string_view n) -> std::optional<system_clock::time_point> {
    if (n.size() != prefix.size() + kStampLen + ext.size()) return std::nullopt;
    if (n.substr(0, prefix.size()) != prefix || n.substr(n.size() - ext.size()) != ext) return std::nullopt;
    system_clock::time_point t;
    if (!parseStamp(n.substr(prefix.size(), kStampLen), t)) return std::nullopt;
    return t;
  };
  // The plain form first: with a ".gz" extension of its own, a rotated file
  // ends in ".gz" before it is compressed.
  if (auto t = match(name)) {
    if (compressed) *compressed = false;
    return t;
  }
  if (!name.ends_with(kGz)) return std::nullopt;
  auto t = match(name.substr(0, name.size() - kGz.size()));
  if (t && compressed) *compressed = true;
  return t;
}

RotatingFile::RotatingFile(RotationPolicy policy, WallClock clock)
    : policy_(std::move(policy)), clock_(std::move(clock)) {
  if (policy_.maxBytes <= 0) policy_.maxBytes = 100LL << 20;
  miller_ = std::thread([this] { millLoop(); });
  // Rotated files left uncompressed or over the limits by an earlier run.
  requestMill();
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  miller_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::openCurrent() {
  std::error_code ec;
  fs::path dir = fs::path(policy_.path).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  fd_ = ::open(policy_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  size_ = 0;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Two rotations within one millisecond must not overwrite each other.
  auto t = clock_();
  std::string target = rotatedName(policy_.path, t);
  std::error_code ec;
  while (fs::exists(target, ec) || fs::exists(target + std::string(kGz), ec)) {
    t += std::chrono::milliseconds(1);
    target = rotatedName(policy_.path, t);
  }
  fs::rename(policy_.path, target, ec);
  openCurrent();
  requestMill();
}

void RotatingFile::write(std::string_view record) {
  if (fd_ < 0) openCurrent();
  // A record larger than the limit goes whole into a file of its own rather
  // than being dropped.
  if (size_ > 0 && size_ + static_cast<int64_t>(record.size()) > policy_.maxBytes) rotate();
  if (fd_ < 0) return;
  while (!record.empty()) {
    ssize_t n = ::write(fd_, record.data(), record.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_ += n;
    record.remove_prefix(static_cast<size_t>(n));
  }
}

void RotatingFile::requestMill() {
  {
    std::lock_guard lock(millMu_);
    millPending_ = true;
  }
  millCv_.notify_all();
}

void RotatingFile::flush() {
  std::unique_lock lock(millMu_);
  millCv_.wait(lock, [this] { return !millPending_ && !millRunning_; });
}

void RotatingFile::millLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [this] { return millPending_ || stopping_; });
    if (!millPending_) return;  // stopping with nothing left to do
    millPending_ = false;
    millRunning_ = true;
    lock.unlock();
    millOnce();
    lock.lock();
    millRunning_ = false;
    millCv_.notify_all();
  }
}

// Prunes by count, then by age, then compresses what is left uncompressed.
void RotatingFile::millOnce() {
  fs::path dir = fs::path(policy_.path).parent_path();
  if (dir.empty()) dir = ".";
  struct Backup {
    std::vector<fs::path> files;  // the plain file and/or its .gz
    fs::path plain;
  };
  std::map<system_clock::time_point, Backup, std::greater<>> backups;  // newest first
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    bool compressed = false;
    auto t = rotatedTime(policy_.path, name, &compressed);
    if (!t || !entry.is_regular_file(ec)) continue;
    Backup& b = backups[*t];
    b.files.push_back(entry.path());
    if (!compressed) b.plain = entry.path();
  }
  auto cutoff = clock_() - std::chrono::hours(24) * policy_.maxAgeDays;
  uint64_t kept = 0;
  for (auto& [t, b] : backups) {
    bool tooMany = policy_.maxBackups > 0 && kept >= policy_.maxBackups;
    bool tooOld = policy_.maxAgeDays > 0 && t < cutoff;
    if (tooMany || tooOld) {
      for (const auto& f : b.files) fs::remove(f, ec);
      continue;
    }
    ++kept;
    if (!b.plain.empty()) gzipFile(b.plain.string());
  }
}

}  // namespace logger
