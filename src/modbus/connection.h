#pragma once
// A unit's accepted TCP connection. Every Modbus exchange on it runs on its
// strand; the unit's session issues them one at a time, so a poll run and a
// command never interleave frames on the byte stream.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "common/error.h"
#include "modbus/frame_ring.h"
#include "modbus/modbus.h"

namespace modbus {

// "host:port" of an endpoint: IPv6 hosts in brackets, IPv4-mapped ones as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

// Bytes found waiting before a request and discarded, on every connection
// of the process since it started (read by the operations figures).
uint64_t staleBytesDiscarded();

// Marks the calling thread as one that runs unit connections, so that a
// blocking wait for an exchange refuses to run on it.
void markIoThread();
// True on a thread marked so.
bool onIoThread();

class UnitConnection : public std::enable_shared_from_this<UnitConnection> {
 public:
  // A strand of the io_context's own executor: small enough for the
  // type-erased executor of every handler and coroutine to hold it in place
  // (a strand of an any_io_executor is not, and costs a heap block each time
  // an executor is wrapped, several per exchange).
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Takes over an accepted (and logged-in) socket; its exchanges run on
  // `strand` (of the socket's io_context) when given, else on a new one.
  static std::shared_ptr<UnitConnection> create(asio::ip::tcp::socket socket);
  static std::shared_ptr<UnitConnection> create(asio::ip::tcp::socket socket, Strand strand);
  ~UnitConnection();
  UnitConnection(const UnitConnection&) = delete;
  UnitConnection& operator=(const UnitConnection&) = delete;

  const Strand& strand() const { return strand_; }
  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

  // Closes the socket from any thread; a pending exchange fails at once,
  // with "use of closed network connection" whatever the socket reports.
  void close();

  // The following are for the exchange itself, on the strand.
  asio::ip::tcp::socket& socket() { return socket_; }
  common::Status closeOnStrand();
  // After a failed exchange, bytes of its late answer may still be on
  // their way: the next exchange first waits for the link to go quiet.
  void markSuspect();
  void clearSuspect() { suspect_ = false; }
  bool suspect() const { return suspect_; }
  // Reads and returns whatever is waiting, without blocking. Bytes read
  // within `lateWindow` of the last failed exchange are taken as its late
  // answer: how late they came raises the quiet guard (0: no window).
  std::vector<uint8_t> discardStale(std::chrono::nanoseconds lateWindow);

  // The round trip of an answer taken; the last kAnswerTimes are kept.
  void noteAnswerTime(std::chrono::nanoseconds roundTrip);
  // How long the link must stay quiet before the request that follows a
  // failed exchange: at least `setting`, at least twice the slowest of the
  // connection's last answers (and of the lateness of answers discarded as
  // late), never more than `cap` (the exchange time-out). A `setting` of 0
  // or less turns the wait off.
  std::chrono::nanoseconds quietGuard(std::chrono::nanoseconds setting, std::chrono::nanoseconds cap) const;
  static constexpr size_t kAnswerTimes = 32;

  // The connection's last frames, for the operations console.
  FrameRing& frames() { return frames_; }

  // True when the calling thread runs this connection's io_context or was
  // marked as an io thread.
  bool onIoThread() const;
  // True once the io_context of this connection has stopped.
  bool ioStopped() const;

 private:
  UnitConnection(asio::ip::tcp::socket socket, Strand strand);

  asio::ip::tcp::socket socket_;
  Strand strand_;
  std::atomic<bool> open_{true};
  bool suspect_ = false;
  std::chrono::steady_clock::time_point lastFailure_{};
  // A ring of the last answers' round trips (and late answers' lateness).
  std::array<std::chrono::nanoseconds, kAnswerTimes> answerTimes_{};
  size_t nextAnswerTime_ = 0;
  std::string local_, remote_;
  FrameRing frames_;
};

namespace detail {

// An operation's result or what it threw; neither when it was abandoned.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> settle(asio::awaitable<T> op) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Runs `op` until the deadline; at the deadline `op` is cancelled.
template <class T>
asio::awaitable<Outcome<T>> bounded(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // Named locals, not temporaries inside the co_await expression: g++ 12
  // mishandles captured temporaries there.
  asio::awaitable<Outcome<T>> settled = settle(std::move(op));
  asio::awaitable<std::tuple<asio::error_code>> expired =
      timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(settled) || std::move(expired));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return Outcome<T>{};
}

}  // namespace detail

// What a wait gives when it ends without the operation's result.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kIoStopped = "modbus: io context stopped";

// Runs `op` on the connection's strand and waits for its result, at most
// until `deadline`. Fails at the deadline (the operation is cancelled) and
// as soon as the io_context stops, so no caller hangs on a unit or a
// stopped driver.
// What `op` throws is thrown again here.
//
// For threads that do not run the io_context (gRPC threads): on an io
// thread it could wait for work that only that thread would run, so that is
// refused loudly.
template <class T>
common::Result<T> waitFor(const std::shared_ptr<UnitConnection>& conn, asio::awaitable<T> op,
                          std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (conn->onIoThread()) {
    std::fputs("modbus: waitFor called on an io thread; use co_await instead\n", stderr);
    std::abort();
  }
  const auto expired = [] { return std::unexpected(linkError(kDeadlineExceeded, LinkFault::Timeout)); };
  const auto stopped = [] { return std::unexpected(linkError(kIoStopped, LinkFault::Stopped)); };
  if (Clock::now() >= deadline) return expired();
  if (conn->ioStopped()) return stopped();
  auto done = std::make_shared<std::promise<detail::Outcome<T>>>();
  auto result = done->get_future();
  auto deliver = [done](std::exception_ptr e, detail::Outcome<T> outcome) {
    if (e) outcome.error = e;
    done->set_value(std::move(outcome));
  };
  if (deadline == Clock::time_point::max())
    asio::co_spawn(conn->strand(), detail::settle(std::move(op)), std::move(deliver));
  else
    asio::co_spawn(conn->strand(), detail::bounded(std::move(op), deadline), std::move(deliver));
  // The io_context gives no notice when it stops: look every few
  // milliseconds while waiting.
  constexpr auto look = std::chrono::milliseconds(20);
  for (;;) {
    const auto now = Clock::now();
    const auto until = deadline - now > look ? now + look : deadline;
    if (result.wait_until(until) == std::future_status::ready) break;
    if (Clock::now() >= deadline) return expired();
    if (conn->ioStopped()) return stopped();
  }
  detail::Outcome<T> outcome = result.get();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (!outcome.value) return expired();
  return std::move(*outcome.value);
}

// The same without a deadline; a stopped io_context is thrown as
// std::runtime_error.
template <class T>
T waitFor(const std::shared_ptr<UnitConnection>& conn, asio::awaitable<T> op) {
  auto r = waitFor(conn, std::move(op), std::chrono::steady_clock::time_point::max());
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace modbus
