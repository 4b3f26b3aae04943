/*
 * Reads what a connection sends before it is a unit: an optional balancer's header, then the login
 * packet. Each wait is a read raced against a timer, and failures come back as error values whose
 * link fault tells the caller a time-out from other read errors. readProxyHeader may already have
 * taken the login along with the header, so its rest must be used first and readLogin called only
 * when that is empty.
 */
#include "services/server/login.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <tuple>
#include <vector>

#include "common/ascii.h"
#include "modbus/connection.h"

namespace services {

namespace {

using namespace asio::experimental::awaitable_operators;
// Errors arrive as values, not exceptions. The races below need this: || waits for the first
// operation that does not throw, so a read failing by exception would leave the race waiting for
// the timer.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The endpoints are asked with an error code because the socket may be disconnected by now; the
// throwing forms would replace the read's own error.
std::string readError(asio::ip::tcp::socket& socket, const std::string& what) {
  asio::error_code ec;
  std::string local = modbus::endpointText(socket.local_endpoint(ec));
  std::string remote = modbus::endpointText(socket.remote_endpoint(ec));
  return fmt::format("read tcp {}->{}: {}", local, remote, what);
}

// One read of at most `room` bytes, raced against `deadline` when set.
asio::awaitable<std::tuple<asio::error_code, size_t>> readSome(asio::ip::tcp::socket& socket,
                                                              asio::mutable_buffer room,
                                                              std::optional<asio::steady_timer::time_point> deadline) {
  if (!deadline) co_return co_await socket.async_read_some(room, asTuple);
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto raced = co_await (socket.async_read_some(room, asTuple) || timer.async_wait(asTuple));
  // The timer won and || has cancelled the read; the made-up timed_out code lets failedRead treat
  // this like any other error.
  if (raced.index() == 1) co_return std::tuple(asio::error_code(asio::error::timed_out), size_t{0});
  co_return std::get<0>(raced);
}

common::Error failedRead(asio::ip::tcp::socket& socket, const asio::error_code& ec) {
  if (ec == asio::error::timed_out)
    return modbus::linkError(readError(socket, "i/o timeout"), modbus::LinkFault::Timeout);
  if (ec == asio::error::eof) return common::Error("EOF");
  return common::Error(readError(socket, common::lowerFirst(ec.message())));
}

}  // namespace

asio::awaitable<std::expected<ProxyPreamble, ProxyPreambleFailure>> readProxyHeader(asio::ip::tcp::socket& socket,
                                                                                   std::chrono::nanoseconds limit) {
  // One point in time for the whole header, not a limit per read: with 10 s, pieces arriving at 4
  // s and 8 s leave the third read 2 s, so a slow trickle cannot stretch the wait.
  std::optional<asio::steady_timer::time_point> deadline;
  if (limit > std::chrono::nanoseconds::zero())
    deadline = asio::steady_timer::clock_type::now() +
               std::chrono::duration_cast<asio::steady_timer::duration>(limit);
  // Room for the largest header and a whole login packet behind it; while
  // the header is incomplete it is shorter than the largest, so a read
  // always has room.
  std::vector<uint8_t> bytes(common::kProxyMaxBytes + kLoginMaxBytes);
  size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await readSome(socket, asio::buffer(bytes.data() + have, bytes.size() - have), deadline);
    if (ec) co_return std::unexpected(ProxyPreambleFailure{false, failedRead(socket, ec)});
    have += n;
    // Parsed again from the first byte after each read, since a header may be split anywhere.
    const common::ProxyHeader h = common::parseProxyHeader(std::span(bytes).first(have));
    if (h.state == common::ProxyHeader::State::Invalid)
      co_return std::unexpected(ProxyPreambleFailure{true, common::Error(h.error)});
    if (h.state == common::ProxyHeader::State::Complete) {
      // With 40 bytes read and a header of 28, the rest is 12 bytes; it is 0 when the login has
      // not come yet. Bytes past kLoginMaxBytes are dropped.
      const size_t rest = std::min(have - h.length, kLoginMaxBytes);
      co_return ProxyPreamble{h.source, std::string(reinterpret_cast<const char*>(bytes.data() + h.length), rest)};
    }
  }
}

// A single read makes the whole login: no length or terminator is looked for, and whatever that
// read returns is the phone number.
asio::awaitable<common::Result<std::string>> readLogin(asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit) {
  std::string packet(kLoginMaxBytes, '\0');
  asio::error_code ec;
  size_t n = 0;
  if (limit > std::chrono::nanoseconds::zero()) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    auto raced = co_await (socket.async_read_some(asio::buffer(packet), asTuple) || deadline.async_wait(asTuple));
    // Marked as a Timeout link fault, which is how handlerConn picks the time-out figure over the
    // read error one.
    if (raced.index() == 1)
      co_return std::unexpected(modbus::linkError(readError(socket, "i/o timeout"), modbus::LinkFault::Timeout));
    std::tie(ec, n) = std::get<0>(raced);
  } else {
    std::tie(ec, n) = co_await socket.async_read_some(asio::buffer(packet), asTuple);
  }
  if (ec == asio::error::eof) co_return common::fail("EOF");
  if (ec) {
    const std::string what = common::lowerFirst(ec.message());
    co_return common::fail(readError(socket, what));
  }
  // The phone number is kept for the unit's whole life: not in the room of
  // a whole packet.
  co_return std::string(packet.data(), n);
}

}  // namespace services
