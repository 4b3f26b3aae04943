#include "modbus/connection.h"

#include <asio/dispatch.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace modbus {

namespace {
std::atomic<uint64_t> staleBytes{0};
}  // namespace

uint64_t staleBytesDiscarded() { return staleBytes.load(std::memory_order_relaxed); }

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses; they
  // are shown as the IPv4 addresses they are.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string(), ep.port());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::shared_ptr<UnitConnection> UnitConnection::create(asio::ip::tcp::socket socket) {
  // The socket hands out a copy of its executor: keep it while its target is read.
  const asio::any_io_executor executor = socket.get_executor();
  const auto* io = executor.target<asio::io_context::executor_type>();
  if (!io) throw std::logic_error("a unit connection needs a socket of an io_context");
  return create(std::move(socket), asio::make_strand(io->context()));
}

std::shared_ptr<UnitConnection> UnitConnection::create(asio::ip::tcp::socket socket, Strand strand) {
  return std::shared_ptr<UnitConnection>(new UnitConnection(std::move(socket), std::move(strand)));
}

UnitConnection::UnitConnection(asio::ip::tcp::socket socket, Strand strand)
    : socket_(std::move(socket)), strand_(std::move(strand)) {
  asio::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(remote);
  // Frames are small and answered at once: do not hold them back.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Writes are tried at once and never wait (see the exchange's write);
  // the reads are asynchronous anyway.
  socket_.non_blocking(true, ec);
  if (!socket_.is_open()) open_ = false;
}

UnitConnection::~UnitConnection() {
  asio::error_code ec;
  socket_.close(ec);
}

void UnitConnection::close() {
  open_.store(false, std::memory_order_release);
  asio::dispatch(strand_, [self = shared_from_this()] { (void)self->closeOnStrand(); });
}

common::Status UnitConnection::closeOnStrand() {
  open_.store(false, std::memory_order_release);
  // Closed already (the peer went away and an exchange closed it): closing
  // it again is done, not a failure.
  if (!socket_.is_open()) return {};
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (ec) return common::fail(ec.message());
  return {};
}

void UnitConnection::markSuspect() {
  suspect_ = true;
  lastFailure_ = std::chrono::steady_clock::now();
}

void UnitConnection::noteAnswerTime(std::chrono::nanoseconds roundTrip) {
  answerTimes_[nextAnswerTime_] = roundTrip;
  nextAnswerTime_ = (nextAnswerTime_ + 1) % answerTimes_.size();
}

std::chrono::nanoseconds UnitConnection::quietGuard(std::chrono::nanoseconds setting,
                                                    std::chrono::nanoseconds cap) const {
  if (setting <= std::chrono::nanoseconds::zero()) return setting;
  auto guard = std::max(setting, 2 * *std::max_element(answerTimes_.begin(), answerTimes_.end()));
  if (cap > std::chrono::nanoseconds::zero()) guard = std::min(guard, cap);
  return guard;
}

std::vector<uint8_t> UnitConnection::discardStale(std::chrono::nanoseconds lateWindow) {
  std::vector<uint8_t> stale;
  asio::error_code ec;
  for (size_t waiting = socket_.available(ec); !ec && waiting > 0; waiting = socket_.available(ec)) {
    const size_t at = stale.size();
    stale.resize(at + waiting);
    const size_t n = socket_.read_some(asio::buffer(stale.data() + at, waiting), ec);
    stale.resize(at + n);
    if (n == 0) break;
  }
  if (stale.empty()) return stale;
  staleBytes.fetch_add(stale.size(), std::memory_order_relaxed);
  const auto lateness = std::chrono::steady_clock::now() - lastFailure_;
  if (lastFailure_ != std::chrono::steady_clock::time_point{} && lateness <= lateWindow) noteAnswerTime(lateness);
  return stale;
}

namespace {
thread_local bool ioThread = false;
}  // namespace

void markIoThread() { ioThread = true; }
bool onIoThread() { return ioThread; }

bool UnitConnection::onIoThread() const {
  // Units are spread over several io_contexts: waiting on any io thread
  // stalls that thread's units, not only when it runs this connection.
  if (ioThread) return true;
  return strand_.get_inner_executor().running_in_this_thread();
}

bool UnitConnection::ioStopped() const { return strand_.get_inner_executor().context().stopped(); }

}  // namespace modbus
