#pragma once
// RTU frames over a unit's accepted TCP connection. The handler borrows the
// connection: it never opens or reopens one.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "modbus/connection.h"
#include "modbus/rtu.h"
#include "modbus/trace.h"

namespace modbus {

class TCPRTUClientHandler : public rtuPackager,
                            public Transporter,
                            public std::enable_shared_from_this<TCPRTUClientHandler> {
 public:
  using Duration = std::chrono::nanoseconds;

  // Time for one whole exchange (write and reads); 0 or less: no limit.
  Duration Timeout{0};
  // Close the connection after this long without an exchange; 0 or less: never.
  Duration IdleTimeout{0};
  // After a failed exchange the next request waits until nothing has
  // arrived for this long, so a late answer is discarded rather than taken
  // for the next one; 0 or less: no wait. The connection raises it to twice
  // its slowest recent answer, never past `Timeout`.
  Duration QuietGuard{std::chrono::seconds(1)};
  // Receives the frame trace; none: no trace.
  std::shared_ptr<TraceLogger> Logger;

  explicit TCPRTUClientHandler(std::shared_ptr<UnitConnection> conn);
  ~TCPRTUClientHandler() override;

  // One request/response exchange, run on the connection's strand while
  // holding its exchange lock. Usable from any coroutine.
  asio::awaitable<common::Result<Bytes>> Send(Bytes aduRequest) override;
  void answerOutOfStep() override;

  // Closes and forgets the connection (also for the other users of it).
  asio::awaitable<common::Status> Close();

  const std::shared_ptr<UnitConnection>& connection() const { return conn_; }

 private:
  asio::awaitable<common::Result<Bytes>> sendOnStrand(Bytes aduRequest);
  asio::awaitable<common::Result<Bytes>> exchange(const Bytes& aduRequest);
  asio::awaitable<void> waitQuiet();
  // `late`: the bytes are taken as the late answer of the failed exchange
  // (they arrived while the link was waited out) and raise the guard.
  void discardWaiting(bool late);
  void startCloseTimer();
  static asio::awaitable<void> closeIdle(std::shared_ptr<TCPRTUClientHandler> self);
  void closeIdleLocked();
  static asio::awaitable<common::Status> closeLocked(std::shared_ptr<TCPRTUClientHandler> self);
  common::Status close();
  void logf(std::string_view message) const;
  void traceFrame(const char* what, ByteView frame, const char* end = "") const;
  common::Error netError(const char* op, const asio::error_code& ec) const;
  common::Error linkFailure(const char* op, const asio::error_code& ec, size_t received) const;
  Duration lateWindow() const;

  std::shared_ptr<UnitConnection> conn_;  // none after a close
  std::shared_ptr<UnitConnection> keep_;  // the strand and lock outlive a close
  std::optional<asio::steady_timer> closeTimer_;
  std::chrono::steady_clock::time_point lastActivity_{};
  const char* phase_ = "write";  // what a time-out interrupted
};

std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::shared_ptr<UnitConnection> conn);

}  // namespace modbus
