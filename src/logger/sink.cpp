#include <unistd.h>

#include <cerrno>

#include "logger/sink.h"

namespace logger {

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view record) override {
    // One write() per record; the loop only continues a write that the
    // kernel cut short (a pipe near full, a signal), so a line stays whole.
    while (!record.empty()) {
      ssize_t n = ::write(fd_, record.data(), record.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // output errors lose the record, as documented
      record.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Writer> fdWriter(int fd) { return std::make_unique<FdWriter>(fd); }

Sink::Sink(RecordForm form, std::unique_ptr<Writer> out, WallClock clock)
    : form_(form), out_(std::move(out)), clock_(std::move(clock)) {}

void Sink::emit(RecordLevel level, std::string_view msg, const Attrs& handle, const Attrs& extra) {
  std::string line = encodeRecord(form_, clock_(), level, msg, handle, extra);
  std::lock_guard lock(mu_);
  out_->write(line);
}

void Sink::flush() {
  std::lock_guard lock(mu_);
  out_->flush();
}

}  // namespace logger
