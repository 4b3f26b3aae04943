/*
 * Sets up both ends of a loopback link. A RawPeer connects and sends its phone text at once,
 * blocking on its own io_context, while two threads run the fixture's io_ for the connection under
 * test. A test can build the peer first and then call acceptUnit on the same thread, because the
 * listening socket queues the connection.
 */
#include "link_fixture.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <sstream>

#include "modbus/crc.h"

namespace linktest {

Bytes withCrc(Bytes f) {
  const uint16_t c = modbus::crcModbus(f);
  f.push_back(c & 0xFF);
  f.push_back(c >> 8);
  return f;
}

RawPeer::RawPeer(uint16_t port, const std::string& phone) {
  sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  sock_.set_option(asio::ip::tcp::no_delay(true));
  asio::write(sock_, asio::buffer(phone));
}

Bytes RawPeer::read(size_t n) {
  Bytes b(n);
  asio::read(sock_, asio::buffer(b));
  return b;
}

void RawPeer::write(const Bytes& b) { asio::write(sock_, asio::buffer(b)); }

void RawPeer::close() {
  // Errors go into ec and are ignored, so closing a link that is already down does not throw.
  asio::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

std::string RawPeer::localAddress() const {
  auto ep = sock_.local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

TraceCapture::TraceCapture() : file_(std::tmpfile()) {
  logger = std::make_shared<modbus::TraceLogger>("test: ", file_);
}
TraceCapture::~TraceCapture() { std::fclose(file_); }
std::string TraceCapture::text() const {
  std::fflush(file_);
  std::string out;
  std::rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  // Returns to the end so that later trace lines are appended; C also requires a reposition
  // between reading and writing one stream.
  std::fseek(file_, 0, SEEK_END);
  return out;
}

// Port 0 lets the system pick a free port, which port() reports. The work guard keeps run() from
// returning while nothing is pending.
LinkTest::LinkTest() : work_(asio::make_work_guard(io_)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

LinkTest::~LinkTest() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<modbus::UnitConnection> LinkTest::acceptUnit(std::string* phone) {
  asio::ip::tcp::socket s = acceptor_.accept();
  char buf[4096];
  size_t n = s.read_some(asio::buffer(buf));
  if (phone) phone->assign(buf, n);
  // Sent before the connection takes the socket, so a raw peer must read these two bytes before
  // any frame.
  asio::write(s, asio::buffer(std::string("OK")));
  return modbus::UnitConnection::create(std::move(s));
}

std::shared_ptr<modbus::TCPRTUClientHandler> LinkTest::handler(const std::shared_ptr<modbus::UnitConnection>& c,
                                                               uint8_t slave, std::chrono::milliseconds timeout) {
  auto h = modbus::NewTCPRTUClientHandler(c);
  h->SlaveId = slave;
  h->Timeout = timeout;
  h->QuietGuard = std::chrono::seconds(1);  // the driver's default
  return h;
}

}  // namespace linktest
