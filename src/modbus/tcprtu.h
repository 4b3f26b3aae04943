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

// What the driver decides for every exchange on its units' links.
struct LinkPolicy {
  // Time for one whole exchange (write and reads); 0 or less: no limit.
  std::chrono::nanoseconds Timeout{0};
  // After a failed exchange the next request waits until nothing has
  // arrived for this long, so a late answer is discarded rather than taken
  // for the next one; 0 or less: no wait. The connection raises it to twice
  // its slowest recent answer, never past `Timeout`.
  std::chrono::nanoseconds QuietGuard{0};
  // Receives the frame trace; none: no trace.
  std::shared_ptr<TraceLogger> Trace;
};

// The link to one unit: one exchange at a time on its current connection.
// Its owner issues the exchanges one after the other (a unit's session
// queues them); a second exchange while one is going is refused.
class TCPRTUClientHandler : public rtuPackager,
                            public Transporter,
                            public std::enable_shared_from_this<TCPRTUClientHandler> {
 public:
  using Duration = std::chrono::nanoseconds;

  Duration Timeout{0};
  Duration QuietGuard{0};
  std::shared_ptr<TraceLogger> Logger;

  explicit TCPRTUClientHandler(std::shared_ptr<UnitConnection> conn, const LinkPolicy& policy = {});
  ~TCPRTUClientHandler() override;

  // One request/response exchange on the connection's strand. Usable from
  // any coroutine; from the strand itself it costs no hop.
  asio::awaitable<common::Result<size_t>> Send(ByteView aduRequest, FrameRoom answer) override;
  // The same with the answer in a vector of its own (tests, tools).
  asio::awaitable<common::Result<Bytes>> Send(Bytes aduRequest);
  void answerOutOfStep(const std::string& why) override;

  // Closes the connection (also for the other users of it).
  asio::awaitable<common::Status> Close();

  // Takes `conn` for the exchanges from now on (a unit that logged in
  // again); on the strand, between exchanges.
  void attach(std::shared_ptr<UnitConnection> conn);
  const std::shared_ptr<UnitConnection>& connection() const { return conn_; }

 private:
  asio::awaitable<common::Result<size_t>> sendOnStrand(ByteView aduRequest, FrameRoom answer);
  asio::awaitable<common::Result<size_t>> sendFromElsewhere(ByteView aduRequest, FrameRoom answer);
  asio::awaitable<common::Result<size_t>> checkedOnStrand(ByteView aduRequest, FrameRoom answer);
  static asio::awaitable<common::Result<size_t>> refusedExchange(common::Error why);
  // Why an exchange cannot start now, if it cannot; on the strand.
  std::optional<common::Error> refusal() const;
  common::Result<size_t> exchangeOutcome(UnitConnection& conn, const asio::error_code& ec, size_t received,
                                         FrameRoom answer, std::chrono::steady_clock::time_point sentAt);
  asio::error_code writeNow(ByteView aduRequest, size_t& written);
  size_t answerRemainder(ByteView aduRequest, FrameRoom data, size_t n);
  common::Result<size_t> ioFailure(const char* op, const asio::error_code& ec, size_t received);
  asio::awaitable<void> waitQuiet();
  // `late`: the bytes are taken as the late answer of the failed exchange
  // (they arrived while the link was waited out) and raise the guard.
  void discardWaiting(bool late);
  void traceFrame(const char* what, ByteView frame, const char* end = "") const;
  common::Error netError(const char* op, const asio::error_code& ec) const;
  common::Error linkFailure(const char* op, const asio::error_code& ec, size_t received) const;
  Duration lateWindow() const;
  void armDeadline();

  std::shared_ptr<UnitConnection> conn_;
  // The exchange time-out: one timer, reused; `exchanges_` tells its
  // handler whether the exchange it was armed for is still going.
  std::optional<asio::steady_timer> deadline_;
  uint64_t exchanges_ = 0;
  bool busy_ = false;
  bool expired_ = false;
  const char* phase_ = "write";  // what a time-out interrupted
};

std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::shared_ptr<UnitConnection> conn,
                                                            const LinkPolicy& policy = {});

}  // namespace modbus
