/*
 * Takes what a single read delivers as the login packet, racing it against a timer when a limit is
 * set. Only the timeout is marked with a link fault here, which lets the caller count it apart
 * from other failures.
 */
#include "services/server/login.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/ascii.h"
#include "modbus/connection.h"

namespace services {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string readError(asio::ip::tcp::socket& socket, const std::string& what) {
  asio::error_code ec;
  // The error_code overloads give an empty endpoint instead of throwing when the socket is no
  // longer connected.
  std::string local = modbus::endpointText(socket.local_endpoint(ec));
  std::string remote = modbus::endpointText(socket.remote_endpoint(ec));
  return fmt::format("read tcp {}->{}: {}", local, remote, what);
}

}  // namespace

asio::awaitable<common::Result<std::string>> readLogin(asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit) {
  std::string packet(kLoginMaxBytes, '\0');
  asio::error_code ec;
  size_t n = 0;
  if (limit > std::chrono::nanoseconds::zero()) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    deadline.expires_after(limit);
    // The || operator waits for the first success and cancels the other side. As tuples, errors
    // are plain values, so a failed read ends the race at once; thrown, it would leave the race
    // waiting for the timer.
    auto raced = co_await (socket.async_read_some(asio::buffer(packet), asTuple) || deadline.async_wait(asTuple));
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
