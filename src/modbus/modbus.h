#pragma once
// Modbus RTU vocabulary shared by the framing, the transport and the client:
// the protocol data unit, the exception error and the two roles a client is
// built from (packaging and transport).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace modbus {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Function codes, including the Ravik units' record read.
enum : uint8_t {
  FuncCodeReadCoils = 1,
  FuncCodeReadDiscreteInputs = 2,
  FuncCodeReadHoldingRegisters = 3,
  FuncCodeReadInputRegisters = 4,
  FuncCodeWriteSingleCoil = 5,
  FuncCodeWriteSingleRegister = 6,
  FuncCodeWriteMultipleCoils = 15,
  FuncCodeWriteMultipleRegisters = 16,
  FuncCodeMaskWriteRegister = 22,
  FuncCodeReadWriteMultipleRegisters = 23,
  FuncCodeReadFIFOQueue = 24,
  FuncCodeReadOilRecord = 66,
};

// Exception codes a unit may answer with.
enum : uint8_t {
  ExceptionCodeIllegalFunction = 1,
  ExceptionCodeIllegalDataAddress = 2,
  ExceptionCodeIllegalDataValue = 3,
  ExceptionCodeServerDeviceFailure = 4,
  ExceptionCodeAcknowledge = 5,
  ExceptionCodeServerDeviceBusy = 6,
  ExceptionCodeMemoryParityError = 8,
  ExceptionCodeGatewayPathUnavailable = 10,
  ExceptionCodeGatewayTargetDeviceFailedToRespond = 11,
};

inline constexpr size_t rtuMinSize = 4;
inline constexpr size_t rtuMaxSize = 256;
inline constexpr size_t rtuExceptionSize = 5;

struct ProtocolDataUnit {
  uint8_t FunctionCode = 0;
  Bytes Data;
};

// Room for one frame, a request's or an answer's: an exchange keeps its
// frames in place rather than in vectors of their own.
using FrameRoom = std::span<uint8_t, rtuMaxSize>;

// A data unit whose data lies in a frame held elsewhere (an answer's room).
struct PduView {
  uint8_t FunctionCode = 0;
  ByteView Data;
};

// The answer of a unit whose function code differs from the request's.
struct ModbusError {
  uint8_t FunctionCode = 0;   // as received, high bit included
  uint8_t ExceptionCode = 0;  // first data byte, 0 without data
  std::string Error() const;
};

// Name of an exception code ("unknown" for codes without a name).
const char* exceptionName(uint8_t code);

ModbusError responseError(const ProtocolDataUnit& response);
// The same, for an answer decoded in place.
ModbusError responseErrorOf(const PduView& response);

// What a failed exchange ran into, carried as the kind of its error next to
// the exact text: figures and decisions read this, never the text.
enum class LinkFault : int {
  None = 0,
  Timeout = 1,  // no (whole) answer in time, or the caller's deadline passed
  Closed = 2,   // the connection is closed, reset or failed a read or write
  Stopped = 3,  // the io_context stopped
};
inline common::Error linkError(std::string text, LinkFault fault) {
  return common::Error(std::move(text), static_cast<int>(fault));
}
inline LinkFault linkFault(const common::Error& e) { return static_cast<LinkFault>(e.kind()); }

// Turns data units into frames and back.
class Packager {
 public:
  virtual ~Packager() = default;
  // Lays out the request frame of `function` in `out`: the data is `head`
  // followed by `tail` (a write's value, taken where it lies). The frame's
  // length; fails for a frame over rtuMaxSize.
  virtual common::Result<size_t> Encode(uint8_t function, ByteView head, ByteView tail, FrameRoom out) const = 0;
  virtual common::Status Verify(ByteView aduRequest, ByteView aduResponse) const = 0;
  // The answer's data unit, a view into `adu`.
  virtual common::Result<PduView> Decode(ByteView adu) const = 0;
};

// Carries one request frame and brings back its response frame.
class Transporter {
 public:
  virtual ~Transporter() = default;
  // Sends `aduRequest` and reads its answer into `answer`: the answer's
  // length. Both frames are the caller's, alive until this ends.
  virtual asio::awaitable<common::Result<size_t>> Send(ByteView aduRequest, FrameRoom answer) = 0;
  // The answer Send returned last does not fit its request (CRC, length,
  // station, function, byte count, echo): the link is out of step, and its
  // next exchange must first let whatever is still on its way go by.
  // `why`: the check's text, for those who watch the link's frames.
  virtual void answerOutOfStep(const std::string& why) { (void)why; }
};

}  // namespace modbus
