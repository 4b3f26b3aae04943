#pragma once
// The Modbus functions a unit offers, one operation each: argument checks
// before sending, one exchange, response checks after. Every operation is a
// coroutine; a thread outside the io_context runs one with
// modbus::waitFor(connection, client->ReadCoils(...)).

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "modbus/modbus.h"
#include "modbus/tcprtu.h"

namespace modbus {

// The outcome of an operation. Unlike common::Result, a Reply can carry a
// value and an error together, on purpose: some check failures keep the
// response bytes next to the error (an echoed value that differs, for
// instance), and the write path reports both.
struct Reply {
  Bytes value;
  std::optional<common::Error> error;
  std::optional<ModbusError> exception;  // set when the unit answered an exception

  bool ok() const { return !error.has_value(); }
  static Reply failure(std::string text) { return Reply{{}, common::Error(std::move(text)), {}}; }
};

class Client {
 public:
  virtual ~Client() = default;
  virtual asio::awaitable<Reply> MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask) = 0;
  virtual asio::awaitable<Reply> ReadCoils(uint16_t address, uint16_t quantity) = 0;
  virtual asio::awaitable<Reply> ReadDiscreteInputs(uint16_t address, uint16_t quantity) = 0;
  virtual asio::awaitable<Reply> ReadFIFOQueue(uint16_t address) = 0;
  virtual asio::awaitable<Reply> ReadHoldingRegisters(uint16_t address, uint16_t quantity) = 0;
  virtual asio::awaitable<Reply> ReadInputRegisters(uint16_t address, uint16_t quantity) = 0;
  // The Ravik units' record read (function 66): 32 record bytes back.
  virtual asio::awaitable<Reply> ReadOilRecord(uint16_t address, uint16_t quantity) = 0;
  // One of the five reads above, by function code, for a caller that uses
  // the data at once: on success the data is in `into` (its room reused
  // from one read to the next) and the reply's value is left empty. The
  // poll path reads every block this way. `into` must outlive the call.
  virtual asio::awaitable<Reply> Read(uint8_t function, uint16_t address, uint16_t quantity, Bytes& into) = 0;
  virtual asio::awaitable<Reply> ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity,
                                                            uint16_t writeAddress, uint16_t writeQuantity,
                                                            Bytes value) = 0;
  virtual asio::awaitable<Reply> WriteMultipleCoils(uint16_t address, uint16_t quantity, Bytes value) = 0;
  virtual asio::awaitable<Reply> WriteMultipleRegisters(uint16_t address, uint16_t quantity, Bytes value) = 0;
  virtual asio::awaitable<Reply> WriteSingleCoil(uint16_t address, uint16_t value) = 0;
  virtual asio::awaitable<Reply> WriteSingleRegister(uint16_t address, uint16_t value) = 0;
};

std::unique_ptr<Client> NewClient(std::shared_ptr<TCPRTUClientHandler> handler);
// A client over any packaging and transport (tests, other transports).
std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter);

// A client of station `station` behind a unit, over the unit's link.
std::unique_ptr<Client> NewStationClient(std::shared_ptr<Transporter> link, uint8_t station);

}  // namespace modbus
