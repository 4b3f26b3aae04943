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
#include <tuple>

#include "common/ascii.h"
#include "common/exception.h"
#include "common/gofmt.h"

namespace modbus {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<common::Status> closeOn(std::shared_ptr<UnitConnection> conn) { co_return conn->closeOnStrand(); }

}  // namespace

TCPRTUClientHandler::TCPRTUClientHandler(std::shared_ptr<UnitConnection> conn, const LinkPolicy& policy)
    : Timeout(policy.Timeout), QuietGuard(policy.QuietGuard), Logger(policy.Trace), conn_(std::move(conn)) {}

TCPRTUClientHandler::~TCPRTUClientHandler() = default;

std::shared_ptr<TCPRTUClientHandler> NewTCPRTUClientHandler(std::shared_ptr<UnitConnection> conn,
                                                            const LinkPolicy& policy) {
  return std::make_shared<TCPRTUClientHandler>(std::move(conn), policy);
}

void TCPRTUClientHandler::traceFrame(const char* what, ByteView frame, const char* end) const {
  // Nothing is formatted for a trace that is off.
  if (Logger) Logger->logFrame(what, frame, end);
}

common::Error TCPRTUClientHandler::netError(const char* op, const asio::error_code& ec) const {
  if (ec == asio::error::eof) return linkError("EOF", LinkFault::Closed);
  std::string what;
  LinkFault fault = LinkFault::Closed;
  if (ec == asio::error::timed_out) {
    what = "i/o timeout";
    fault = LinkFault::Timeout;
  } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    what = "use of closed network connection";
  } else {
    what = ec.message();
  }
  return linkError(
      fmt::format("{} tcp {}->{}: {}", op, conn_->localAddress(), conn_->remoteAddress(), common::lowerFirst(what)),
      fault);
}

void TCPRTUClientHandler::attach(std::shared_ptr<UnitConnection> conn) {
  conn_ = std::move(conn);
  deadline_.reset();  // armed on the new connection's strand
}

// Not a coroutine itself: the caller awaits the exchange directly, one
// frame less per exchange. Called right where it is awaited, so the strand
// it looks at is the one the exchange starts on.
asio::awaitable<common::Result<size_t>> TCPRTUClientHandler::Send(ByteView aduRequest, FrameRoom answer) {
  if (!conn_->strand().running_in_this_thread()) return sendFromElsewhere(aduRequest, answer);
  if (auto refused = refusal()) return refusedExchange(std::move(*refused));
  return sendOnStrand(aduRequest, answer);
}

// An exchange that cannot start; its frame is made only then.
asio::awaitable<common::Result<size_t>> TCPRTUClientHandler::refusedExchange(common::Error why) {
  co_return std::unexpected(std::move(why));
}

std::optional<common::Error> TCPRTUClientHandler::refusal() const {
  if (busy_) return common::Error("modbus: another exchange is in progress on this link");
  if (!conn_->isOpen()) return linkError("modbus: connection is closed", LinkFault::Closed);
  return std::nullopt;
}

asio::awaitable<common::Result<size_t>> TCPRTUClientHandler::checkedOnStrand(ByteView aduRequest, FrameRoom answer) {
  if (auto refused = refusal()) co_return std::unexpected(std::move(*refused));
  co_return co_await sendOnStrand(aduRequest, answer);
}

asio::awaitable<common::Result<size_t>> TCPRTUClientHandler::sendFromElsewhere(ByteView aduRequest,
                                                                               FrameRoom answer) {
  // Hop onto the connection's strand; the caller resumes on its own executor.
  // The frames stay in the caller's room, which outlives the hop.
  asio::awaitable<common::Result<size_t>> op = checkedOnStrand(aduRequest, answer);
  common::Result<size_t> result = co_await asio::co_spawn(conn_->strand(), std::move(op), asio::use_awaitable);
  co_return result;
}

asio::awaitable<common::Result<Bytes>> TCPRTUClientHandler::Send(Bytes aduRequest) {
  std::array<uint8_t, rtuMaxSize> answer;
  const ByteView request(aduRequest);
  const common::Result<size_t> n = co_await Send(request, answer);
  if (!n) co_return std::unexpected(n.error());
  co_return Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(*n));
}

void TCPRTUClientHandler::armDeadline() {
  if (!deadline_) deadline_.emplace(conn_->strand());
  deadline_->expires_after(Timeout);
  // Both run on the strand: an exchange that has ended is left alone, even
  // when its timer fired at the same moment. A plain handler, not a race of
  // two coroutines: this runs for every request of every unit.
  deadline_->async_wait([self = shared_from_this(), exchange = exchanges_](const asio::error_code& ec) {
    if (ec || !self->busy_ || self->exchanges_ != exchange) return;
    self->expired_ = true;
    asio::error_code ignored;
    self->conn_->socket().cancel(ignored);
  });
}

// Every unit holds this frame while its exchange is in flight, and at the
// peak of a period every unit has one: g++ keeps each named local of a
// coroutine in its frame, so the outcome is held as an error code and a
// count, and made into a result by the plain function after it.
asio::awaitable<common::Result<size_t>> TCPRTUClientHandler::sendOnStrand(ByteView aduRequest, FrameRoom answer) {
  auto self = shared_from_this();
  const std::shared_ptr<UnitConnection> conn = conn_;  // the exchange's, whatever attach does
  busy_ = true;
  ++exchanges_;
  expired_ = false;

  // RTU has no transaction id: an answer that arrives after its time-out,
  // or unasked, would be taken for this request's answer. Bytes waiting now
  // can only belong to an earlier exchange; one non-blocking look (a system
  // call) before every request is far cheaper than one wrong value.
  if (conn->suspect()) co_await waitQuiet();
  discardWaiting(false);

  traceFrame("sending", aduRequest);
  conn->frames().record(FrameKind::Request, aduRequest);
  const auto sentAt = std::chrono::steady_clock::now();
  if (Timeout > Duration::zero()) armDeadline();
  // The exchange's I/O runs in this frame rather than a coroutine of its
  // own: one frame less to allocate per exchange. The answer is read into
  // `answer`, the caller's room.
  auto& sock = conn->socket();
  asio::error_code ec;
  size_t n = 0;
  do {
    phase_ = "write";
    size_t written = 0;
    ec = writeNow(aduRequest, written);
    if (!ec && written < aduRequest.size()) {
      std::tie(ec, std::ignore) = co_await asio::async_write(
          sock, asio::buffer(aduRequest.data() + written, aduRequest.size() - written), asTuple);
    }
    if (ec) break;
    phase_ = "read";
    std::tie(ec, n) = co_await asio::async_read(sock, asio::buffer(answer.data(), answer.size()),
                                                asio::transfer_at_least(rtuMinSize), asTuple);
    if (ec) break;
    if (const size_t more = answerRemainder(aduRequest, answer, n); more > 0) {
      size_t m = 0;
      std::tie(ec, m) = co_await asio::async_read(sock, asio::buffer(answer.data() + n, more), asTuple);
      n += m;
    }
  } while (false);
  co_return exchangeOutcome(*conn, ec, n, answer, sentAt);
}

common::Result<size_t> TCPRTUClientHandler::exchangeOutcome(UnitConnection& conn, const asio::error_code& ec,
                                                            size_t received, FrameRoom answer,
                                                            std::chrono::steady_clock::time_point sentAt) {
  common::Result<size_t> result = received;
  if (ec) result = ioFailure(phase_, ec, received);
  busy_ = false;
  if (Timeout > Duration::zero()) deadline_->cancel();
  if (expired_) {
    conn.markSuspect();
    result = std::unexpected(netError(phase_, asio::error::timed_out));
  }
  const auto roundTrip = std::chrono::steady_clock::now() - sentAt;
  if (result) {
    conn.noteAnswerTime(roundTrip);
    const ByteView answered(answer.data(), *result);
    traceFrame("received", answered, "\n");
    conn.frames().record(FrameKind::Answer, answered, roundTrip.count());
  } else {
    conn.frames().record(FrameKind::Failure, result.error().text(), roundTrip.count());
  }
  return result;
}

void TCPRTUClientHandler::answerOutOfStep(const std::string& why) {
  // Exchanges run on the strand: the mark is queued there ahead of the
  // next one. The answer was recorded as received; the ring says right
  // after it that it was refused.
  asio::dispatch(conn_->strand(), [conn = conn_, why] {
    conn->markSuspect();
    conn->frames().record(FrameKind::Failure, why, -1);
  });
}

// A close of ours shows as such, whether the pending operation saw it as a
// cancellation or, racing it, as the end of the stream.
common::Error TCPRTUClientHandler::linkFailure(const char* op, const asio::error_code& ec, size_t received) const {
  if (!conn_->isOpen()) return netError(op, asio::error::operation_aborted);
  if (ec == asio::error::eof && received > 0) return linkError("unexpected EOF", LinkFault::Closed);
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

// The link's failure in `op`; the link is marked, and closed when the unit
// has gone. The error is formed first: the addresses are read from the
// open socket.
common::Result<size_t> TCPRTUClientHandler::ioFailure(const char* op, const asio::error_code& ec, size_t received) {
  common::Error error = linkFailure(op, ec, received);
  conn_->markSuspect();
  if (peerGone(ec)) (void)conn_->closeOnStrand();
  return std::unexpected(std::move(error));
}

// A request of a few bytes goes out with one write when the socket takes
// it, as it nearly always does: no asynchronous operation to allocate and
// no round through the reactor. `written` tells what it took; a full
// socket is no error.
asio::error_code TCPRTUClientHandler::writeNow(ByteView aduRequest, size_t& written) {
  asio::error_code ec;
  written = conn_->socket().write_some(asio::buffer(aduRequest.data(), aduRequest.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    written = 0;
  }
  return ec;
}

// The bytes still to read after the first `n` of an answer to
// `aduRequest`, which lie in `data`; an answer out of step marks the link.
size_t TCPRTUClientHandler::answerRemainder(ByteView aduRequest, FrameRoom data, size_t n) {
  const uint8_t function = aduRequest.size() > 1 ? aduRequest[1] : 0;
  const uint8_t functionFail = static_cast<uint8_t>(function | 0x80);
  const size_t bytesToRead = calculateResponseLength(aduRequest);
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
  return more;
}

TCPRTUClientHandler::Duration TCPRTUClientHandler::lateWindow() const {
  return Timeout > Duration::zero() ? Timeout : QuietGuard * 10;
}

void TCPRTUClientHandler::discardWaiting(bool late) {
  Bytes stale = conn_->discardStale(late ? lateWindow() : Duration::zero());
  if (stale.empty()) return;
  traceFrame("discarding stale", stale);
  conn_->frames().record(FrameKind::Stale, stale);
}

// After a failure the late answer may still be on its way: wait until the
// link has been quiet for the guard, discarding what arrives. A unit that
// never stops sending is given up on after the exchange time, and the
// exchange's own checks take over.
asio::awaitable<void> TCPRTUClientHandler::waitQuiet() {
  conn_->clearSuspect();
  if (QuietGuard <= Duration::zero()) co_return;
  const auto giveUp = std::chrono::steady_clock::now() + lateWindow();
  asio::steady_timer quiet(conn_->strand());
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

asio::awaitable<common::Status> TCPRTUClientHandler::Close() {
  std::shared_ptr<UnitConnection> conn = conn_;
  // Named locals rather than temporaries inside the co_await expression:
  // g++ 12 mishandles captured temporaries there.
  asio::awaitable<common::Status> op = closeOn(std::move(conn));
  common::Status result = co_await asio::co_spawn(conn_->strand(), std::move(op), asio::use_awaitable);
  co_return result;
}

}  // namespace modbus
