#pragma once
// A unit's accepted TCP connection, shared by the connection registry, the
// poll runs and the commands of that unit. Every Modbus exchange runs on the
// connection's strand and holds its exchange lock, so a poll run and a
// command never interleave frames on the byte stream.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include "common/error.h"
#include "modbus/exchange_lock.h"

namespace modbus {

// "host:port" of an endpoint: IPv6 hosts in brackets, IPv4-mapped ones as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& ep);

class UnitConnection : public std::enable_shared_from_this<UnitConnection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Takes over an accepted (and logged-in) socket.
  static std::shared_ptr<UnitConnection> create(asio::ip::tcp::socket socket);
  ~UnitConnection();
  UnitConnection(const UnitConnection&) = delete;
  UnitConnection& operator=(const UnitConnection&) = delete;

  const Strand& strand() const { return strand_; }
  ExchangeLock& exchangeLock() { return lock_; }
  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  bool isOpen() const { return open_.load(std::memory_order_acquire); }

  // Closes the socket from any thread; a pending exchange fails at once.
  void close();

  // The following are for the exchange itself: on the strand, lock held.
  asio::ip::tcp::socket& socket() { return socket_; }
  common::Status closeOnStrand();
  // After a failed exchange, bytes of its late answer may still arrive:
  // the next exchanges look for them and discard them first.
  void markSuspect() { drainsLeft_ = 2; }
  bool suspect() const { return drainsLeft_ > 0; }
  // Reads and returns whatever is waiting, without blocking.
  std::vector<uint8_t> discardStale();

  // True when the calling thread runs the io_context of this connection.
  bool onIoThread() const;

 private:
  explicit UnitConnection(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket socket_;
  Strand strand_;
  ExchangeLock lock_;
  std::atomic<bool> open_{true};
  int drainsLeft_ = 0;
  std::string local_, remote_;
};

// Runs `op` on `ex` and waits for its result. For threads that do not run
// the io_context (gRPC threads); calling it on an io thread could wait for
// work that only that thread would run, so that is refused loudly.
template <class T>
T waitFor(const std::shared_ptr<UnitConnection>& conn, asio::awaitable<T> op) {
  if (conn->onIoThread()) {
    std::fputs("modbus: waitFor called on an io thread; use co_await instead\n", stderr);
    std::abort();
  }
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(conn->strand(), std::move(op), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return result.get();
}

}  // namespace modbus
