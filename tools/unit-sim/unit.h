#pragma once
// One simulated Ravik unit: connects to the driver, sends its phone number,
// waits for "OK", then answers Modbus RTU requests from its register map,
// with optional faults. Runs as a coroutine on an Asio executor, so one
// process can hold thousands of them.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "register_map.h"

namespace unitsim {

using Millis = std::chrono::milliseconds;

struct Fault {
  enum class Kind {
    None,          // answer normally
    Silent,        // no answer at all
    Exception,     // exception answer with `exceptionCode`
    BadCrc,        // answer with a corrupted CRC
    WrongStation,  // answer as another station (address + 1)
    Split,         // answer in two writes: `splitAt` bytes, pause `gap`, the rest
    Extra,         // `extraBytes` surplus bytes after the answer, in the same write
    Late,          // answer after `delay` (requests behind it wait)
    Drop,          // `splitAt` bytes of the answer, then the connection is closed
    Garbage,       // answer, then `extraBytes` stray bytes `gap` later, unasked
    BadCrcRepeat,  // answer with a corrupted CRC, then intact `gap` later (requests behind it wait)
    BadEchoRepeat,  // answer with its last data byte changed (a write's echo), then intact `gap` later
  };
  Kind kind = Kind::None;
  uint8_t exceptionCode = 4;
  size_t splitAt = 3;
  Millis gap{20};
  size_t extraBytes = 5;
  Millis delay{1500};
};

// "none", "silent", "exception", "bad-crc", "wrong-station", "split", "extra", "late", "drop",
// "garbage", "bad-crc-repeat", "bad-echo-repeat".
std::optional<Fault::Kind> faultKindFromName(const std::string& name);

// Each received frame in hex with a time stamp, one line each; with a
// prefix, only the frames that begin with it (the first request of every
// poll run, say, to date each run without logging every frame).
class FrameLog {
 public:
  explicit FrameLog(std::FILE* out, Bytes prefix = {}) : out_(out), prefix_(std::move(prefix)) {}
  void frame(const std::string& phone, const uint8_t* data, size_t n);

 private:
  std::FILE* out_;
  Bytes prefix_;
  std::mutex m_;
};

struct UnitOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 58588;
  // The local address to connect from (loopback has the whole 127.0.0.0/8,
  // so each unit of a test can have its own); empty: the system's choice.
  std::string source;
  std::string phone;      // sent exactly as given
  RegisterMap registers;  // the unit's own copy; writes change it
  Fault fault;            // applied to every `faultEvery`-th request
  unsigned faultEvery = 1;
  Millis reconnect{0};  // pause before connecting again; 0: stay down
  std::shared_ptr<FrameLog> log;
};

class Unit : public std::enable_shared_from_this<Unit> {
 public:
  Unit(asio::any_io_executor ex, UnitOptions opts);
  void start();
  void stop();

  // The next requests get these faults, one each, before the standing plan.
  void injectNext(Fault f);
  void setFault(Fault f, unsigned every = 1);

  bool loggedIn() const { return loggedIn_.load(); }
  // False once the unit has given up (connection ended without reconnect).
  bool running() const { return running_.load(); }
  uint64_t requests() const { return requests_.load(); }
  uint64_t logins() const { return logins_.load(); }
  // Connection attempts that ended before the driver's "OK".
  uint64_t failedAttempts() const { return failedAttempts_.load(); }
  const std::string& phone() const { return opts_.phone; }
  // A copy of the register map (writes included).
  RegisterMap registers();

 private:
  asio::awaitable<void> run();
  asio::awaitable<bool> session();
  asio::awaitable<bool> readFrame(Bytes& frame);
  asio::awaitable<void> respond(const Bytes& request);
  Fault nextFault();

  asio::any_io_executor ex_;
  UnitOptions opts_;
  asio::ip::tcp::socket socket_;
  std::mutex m_;
  std::deque<Fault> injected_;
  uint64_t counter_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> logins_{0};
  std::atomic<uint64_t> failedAttempts_{0};
};

}  // namespace unitsim
