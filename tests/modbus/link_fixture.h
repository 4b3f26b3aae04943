#pragma once
// Real loopback TCP for the link tests: the test plays the connection
// server (accept, login, "OK") and hands the socket to a UnitConnection; the
// unit is either a raw peer driven byte by byte or the unit simulator.

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modbus/client.h"
#include "modbus/connection.h"
#include "modbus/tcprtu.h"

namespace linktest {

using modbus::Bytes;

Bytes withCrc(Bytes frame);

// The unit's side, with blocking socket calls from the test thread.
class RawPeer {
 public:
  RawPeer(uint16_t port, const std::string& phone);
  Bytes read(size_t n);  // exactly n bytes
  void write(const Bytes& b);
  void close();
  std::string localAddress() const;

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
};

// Captures trace lines in a temporary file.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::shared_ptr<modbus::TraceLogger> logger;
  std::string text() const;

 private:
  std::FILE* file_;
};

class LinkTest : public ::testing::Test {
 protected:
  LinkTest();
  ~LinkTest() override;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepts one unit that is connecting (or about to), reads its login,
  // answers "OK" and wraps the socket.
  std::shared_ptr<modbus::UnitConnection> acceptUnit(std::string* phone = nullptr);
  std::shared_ptr<modbus::TCPRTUClientHandler> handler(const std::shared_ptr<modbus::UnitConnection>& c, uint8_t slave,
                                                       std::chrono::milliseconds timeout);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace linktest
