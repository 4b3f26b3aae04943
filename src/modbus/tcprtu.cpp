#include "modbus/tcprtu.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <array>

#include "common/ascii.h"
#include "common/exception.h"
#include "common/gofmt.h"

namespace modbus {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// What an exchange's time-out and the exchange tell each other.
struct Deadline {
  bool expired = false;
  bool exchangeEnded = false;
};

}  // namespace

TCPRTUClientHandler::TCPRTUClientHandler(std::shared_ptr<UnitConnection> conn) : conn_(conn), keep_(std::move(conn)) {}

TCPRTUClientHandler::~TCPRTUClientHandler() = default;

std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::shared_ptr<UnitConnection> conn) {
  return std::make_shared<TCPRTUClientHandler>(std::move(conn));
}

void TCPRTUClientHandler::traceFrame(const char* what, ByteView frame, const char* end) const {
  // Nothing is formatted for a trace that is off.
  if (Logger) Logger->log(fmt::format("modbus: {} {}{}", what, gofmt::hexSpaced(frame), end));
}

void TCPRTUClientHandler::logf(std::string_view message) const {
  if (Logger) Logger->log(message);
}

common::Error TCPRTUClientHandler::netError(const char* op, const asio::error_code& ec) const {
  if (ec == asio::error::eof) return common::Error("EOF");
  std::string what;
  if (ec == asio::error::timed_out)
    what = "i/o timeout";
  else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    what = "use of closed network connection";
  else
    what = ec.message();
  return common::Error(
      fmt::format("{} tcp {}->{}: {}", op, keep_->localAddress(), keep_->remoteAddress(), common::lowerFirst(what)));
}

asio::awaitable<common::Result<Bytes>> TCPRTUClientHandler::Send(Bytes aduRequest) {
  if (keep_->strand().running_in_this_thread()) co_return co_await sendOnStrand(std::move(aduRequest));
  // Hop onto the connection's strand; the caller resumes on its own executor.
  asio::awaitable<common::Result<Bytes>> op = sendOnStrand(std::move(aduRequest));
  common::Result<Bytes> result = co_await asio::co_spawn(keep_->strand(), std::move(op), asio::use_awaitable);
  co_return result;
}

asio::awaitable<common::Result<Bytes>> TCPRTUClientHandler::sendOnStrand(Bytes aduRequest) {
  auto self = shared_from_this();
  ExchangeLock::Guard guard = co_await keep_->exchangeLock().lock();
  if (!conn_ || !conn_->isOpen()) {
    co_return common::fail("modbus: connection is closed");
  }
  lastActivity_ = std::chrono::steady_clock::now();
  startCloseTimer();

  // RTU has no transaction id: an answer that arrives after its time-out,
  // or unasked, would be taken for this request's answer. Bytes waiting now
  // can only belong to an earlier exchange; one non-blocking look (a system
  // call) before every request is far cheaper than one wrong value.
  if (conn_->suspect()) co_await waitQuiet();
  discardWaiting(false);

  traceFrame("sending", aduRequest);
  keep_->frames().record(FrameKind::Request, aduRequest);
  const auto sentAt = std::chrono::steady_clock::now();
  common::Result<Bytes> result = common::fail("modbus: no exchange");
  if (Timeout > Duration::zero()) {
    // The deadline cancels the socket's pending write or read, which ends
    // the exchange. A plain timer handler rather than racing two
    // coroutines: this runs for every request of every unit, and the race
    // costs several allocations and a spawned coroutine per branch.
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(keep_->strand());
    timer.expires_after(Timeout);
    timer.async_wait([deadline, conn = keep_](const asio::error_code& ec) {
      // Both run on the strand: an exchange that has ended is left alone,
      // even when its timer fired at the same moment.
      if (ec || deadline->exchangeEnded) return;
      deadline->expired = true;
      asio::error_code ignored;
      conn->socket().cancel(ignored);
    });
    result = co_await exchange(aduRequest);
    deadline->exchangeEnded = true;
    timer.cancel();
    if (deadline->expired) {
      if (conn_) conn_->markSuspect();
      result = common::fail(netError(phase_, asio::error::timed_out));
    }
  } else {
    result = co_await exchange(aduRequest);
  }
  const auto roundTrip = std::chrono::steady_clock::now() - sentAt;
  if (result) {
    keep_->noteAnswerTime(roundTrip);
    traceFrame("received", *result, "\n");
    keep_->frames().record(FrameKind::Answer, *result, roundTrip.count());
  } else {
    keep_->frames().record(FrameKind::Failure, result.error().text(), roundTrip.count());
  }
  co_return result;
}

void TCPRTUClientHandler::answerOutOfStep() {
  // Exchanges run on the strand: the mark is queued there ahead of the
  // next one.
  asio::dispatch(keep_->strand(), [conn = keep_] { conn->markSuspect(); });
}

// A close of ours shows as such, whether the pending operation saw it as a
// cancellation or, racing it, as the end of the stream.
common::Error TCPRTUClientHandler::linkFailure(const char* op, const asio::error_code& ec, size_t received) const {
  if (!keep_->isOpen()) return netError(op, asio::error::operation_aborted);
  if (ec == asio::error::eof && received > 0) return common::Error("unexpected EOF");
  return netError(op, ec);
}

namespace {

// The unit has closed or reset its end: the connection carries no more
// exchanges. Closing ours frees its descriptor at once instead of when the
// unit logs in again or the configuration changes, which for a unit that
// never comes back is never.
bool peerGone(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

asio::awaitable<common::Result<Bytes>> TCPRTUClientHandler::exchange(const Bytes& aduRequest) {
  auto& sock = conn_->socket();
  // Forms the error first: the addresses are read from the open socket.
  auto failed = [this](common::Error error, const asio::error_code& ec) -> common::Result<Bytes> {
    conn_->markSuspect();
    if (peerGone(ec)) (void)conn_->closeOnStrand();
    return std::unexpected(std::move(error));
  };
  phase_ = "write";
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(aduRequest), asTuple);
  (void)written;
  if (wec) co_return failed(linkFailure("write", wec, 0), wec);

  phase_ = "read";
  const uint8_t function = aduRequest.size() > 1 ? aduRequest[1] : 0;
  const uint8_t functionFail = static_cast<uint8_t>(function | 0x80);
  const size_t bytesToRead = calculateResponseLength(aduRequest);

  std::array<uint8_t, rtuMaxSize> data;
  auto [rec, n] = co_await asio::async_read(sock, asio::buffer(data), asio::transfer_at_least(rtuMinSize), asTuple);
  if (rec) co_return failed(linkFailure("read", rec, n), rec);

  // An answer from another station is out of step too: the right one may
  // still come.
  if (data[0] != aduRequest[0]) conn_->markSuspect();
  size_t more = 0;
  if (data[1] == function) {
    if (n < bytesToRead && bytesToRead > rtuMinSize && bytesToRead <= rtuMaxSize) more = bytesToRead - n;
    if (n > bytesToRead && bytesToRead > rtuMinSize) conn_->markSuspect();  // surplus: out of step
  } else if (data[1] == functionFail) {
    if (n < rtuExceptionSize) more = rtuExceptionSize - n;
  } else {
    conn_->markSuspect();  // neither answer nor exception: out of step
  }
  if (more > 0) {
    auto [mec, m] = co_await asio::async_read(sock, asio::buffer(data.data() + n, more), asTuple);
    n += m;
    if (mec) co_return failed(linkFailure("read", mec, n), mec);
  }
  co_return Bytes(data.begin(), data.begin() + n);
}

TCPRTUClientHandler::Duration TCPRTUClientHandler::lateWindow() const {
  return Timeout > Duration::zero() ? Timeout : QuietGuard * 10;
}

void TCPRTUClientHandler::discardWaiting(bool late) {
  Bytes stale = conn_->discardStale(late ? lateWindow() : Duration::zero());
  if (stale.empty()) return;
  traceFrame("discarding stale", stale);
  keep_->frames().record(FrameKind::Stale, stale);
}

// After a failure the late answer may still be on its way: wait until the
// link has been quiet for the guard, discarding what arrives. A unit that
// never stops sending is given up on after the exchange time, and the
// exchange's own checks take over.
asio::awaitable<void> TCPRTUClientHandler::waitQuiet() {
  conn_->clearSuspect();
  if (QuietGuard <= Duration::zero()) co_return;
  const auto giveUp = std::chrono::steady_clock::now() + lateWindow();
  asio::steady_timer quiet(keep_->strand());
  while (conn_->isOpen() && std::chrono::steady_clock::now() < giveUp) {
    discardWaiting(true);
    // Read again each time: bytes discarded as late raise it.
    quiet.expires_after(conn_->quietGuard(QuietGuard, Timeout));
    auto raced =
        co_await (conn_->socket().async_wait(asio::socket_base::wait_read, asTuple) || quiet.async_wait(asTuple));
    if (raced.index() == 1) co_return;               // quiet for the whole guard
    if (std::get<0>(std::get<0>(raced))) co_return;  // the socket failed: the exchange will say how
  }
}

void TCPRTUClientHandler::startCloseTimer() {
  if (IdleTimeout <= Duration::zero()) return;
  if (!closeTimer_) closeTimer_.emplace(keep_->strand());
  closeTimer_->expires_after(IdleTimeout);  // cancels an earlier wait
  std::weak_ptr<TCPRTUClientHandler> weak = weak_from_this();
  closeTimer_->async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock())
      asio::co_spawn(self->keep_->strand(), closeIdle(self), [self](std::exception_ptr e) {
        if (e) self->logf(fmt::format("modbus: closing idle connection: {}", common::exceptionText(e)));
      });
  });
}

// Holds its handler by the argument: a member coroutine's `this` is not
// kept alive until the coroutine first runs.
asio::awaitable<void> TCPRTUClientHandler::closeIdle(std::shared_ptr<TCPRTUClientHandler> self) {
  ExchangeLock::Guard guard = co_await self->keep_->exchangeLock().lock();
  self->closeIdleLocked();
}

void TCPRTUClientHandler::closeIdleLocked() {
  if (IdleTimeout <= Duration::zero()) return;
  const auto idle = std::chrono::steady_clock::now() - lastActivity_;
  if (idle >= IdleTimeout && conn_) {
    logf(fmt::format("modbus: closing connection due to idle timeout: {}",
                     gofmt::duration(std::chrono::duration_cast<std::chrono::nanoseconds>(idle))));
    (void)close();
  }
}

asio::awaitable<common::Status> TCPRTUClientHandler::Close() {
  // Named locals rather than temporaries inside the co_await expression:
  // g++ 12 mishandles captured temporaries there.
  asio::awaitable<common::Status> op = closeLocked(shared_from_this());
  common::Status result = co_await asio::co_spawn(keep_->strand(), std::move(op), asio::use_awaitable);
  co_return result;
}

asio::awaitable<common::Status> TCPRTUClientHandler::closeLocked(std::shared_ptr<TCPRTUClientHandler> self) {
  ExchangeLock::Guard guard = co_await self->keep_->exchangeLock().lock();
  co_return self->close();
}

common::Status TCPRTUClientHandler::close() {
  if (!conn_) return {};
  auto conn = std::move(conn_);
  conn_.reset();
  if (closeTimer_) closeTimer_->cancel();
  return conn->closeOnStrand();
}

}  // namespace modbus
