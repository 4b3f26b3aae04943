/*
 * Builds and takes apart RTU frames: station address, function code, data, then a two-byte CRC. A
 * request is encoded into the caller's room; its answer goes through Verify for length and
 * station, then Decode for the CRC. The length calculation works from the request alone and tells
 * the link how many bytes to wait for. The only state is the station address, read when encoding.
 */
#include "modbus/rtu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "modbus/crc.h"

namespace modbus {

common::Result<size_t> rtuPackager::Encode(uint8_t function, ByteView head, ByteView tail, FrameRoom out) const {
  const size_t length = head.size() + tail.size() + 4;
  // Checked before the first write, so a refused frame leaves `out` untouched.
  if (length > rtuMaxSize) {
    return common::fail(fmt::format("modbus: length of data '{}' must not be bigger than '{}'", length, rtuMaxSize));
  }
  out[0] = SlaveId;
  out[1] = function;
  std::copy(head.begin(), head.end(), out.begin() + 2);
  std::copy(tail.begin(), tail.end(), out.begin() + 2 + static_cast<std::ptrdiff_t>(head.size()));
  const uint16_t checksum = crcModbus(ByteView(out.data(), length - 2));
  // The CRC goes low byte first: 0x1234 is sent as 34 12.
  out[length - 2] = static_cast<uint8_t>(checksum & 0xFF);
  out[length - 1] = static_cast<uint8_t>(checksum >> 8);
  return length;
}

common::Result<Bytes> rtuPackager::Encode(const ProtocolDataUnit& pdu) const {
  std::array<uint8_t, rtuMaxSize> frame;
  auto length = Encode(pdu.FunctionCode, pdu.Data, {}, frame);
  if (!length) return std::unexpected(length.error());
  return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(*length));
}

common::Status rtuPackager::Verify(ByteView aduRequest, ByteView aduResponse) const {
  if (aduResponse.size() < rtuMinSize) {
    return common::fail(
        fmt::format("modbus: response length '{}' does not meet minimum '{}'", aduResponse.size(), rtuMinSize));
  }
  // An empty request skips the station check.
  if (!aduRequest.empty() && aduResponse[0] != aduRequest[0]) {
    return common::fail(
        fmt::format("modbus: response slave id '{}' does not match request '{}'", aduResponse[0], aduRequest[0]));
  }
  return {};
}

common::Result<PduView> rtuPackager::Decode(ByteView adu) const {
  // Decode is only reached after Verify, but a short frame must never be
  // read out of bounds.
  if (adu.size() < rtuMinSize) {
    return common::fail(fmt::format("modbus: response length '{}' does not meet minimum '{}'", adu.size(), rtuMinSize));
  }
  const size_t n = adu.size();
  const uint16_t computed = crcModbus(adu.first(n - 2));
  const uint16_t received = static_cast<uint16_t>(adu[n - 2] | adu[n - 1] << 8);
  if (received != computed) {
    return common::fail(fmt::format("modbus: response crc '{}' does not match expected '{}'", received, computed));
  }
  // Drops address, function and CRC: 8 bytes leave 4 of data, 4 leave none.
  return PduView{adu[1], adu.subspan(2, n - 4)};
}

size_t calculateResponseLength(ByteView adu) {
  if (adu.size() < 2) return rtuMinSize;
  size_t length = rtuMinSize;
  // The quantity is big-endian, behind the start address; a shorter request counts as 0.
  const size_t count = adu.size() >= 6 ? static_cast<size_t>(adu[4] << 8 | adu[5]) : 0;
  switch (adu[1]) {
    case FuncCodeReadCoils:
    case FuncCodeReadDiscreteInputs:
      // Five bytes surround the packed bits, rounded up: 10 coils give 5 + 1 + 1 = 7.
      length = 5 + count / 8 + (count % 8 != 0 ? 1 : 0);
      break;
    case FuncCodeReadHoldingRegisters:
    case FuncCodeReadInputRegisters:
    case FuncCodeReadWriteMultipleRegisters:
      // Not capped here: answerRemainder reads no further when this exceeds rtuMaxSize.
      length = 5 + 2 * count;
      break;
    case FuncCodeWriteSingleCoil:
    case FuncCodeWriteSingleRegister:
    case FuncCodeWriteMultipleCoils:
    case FuncCodeWriteMultipleRegisters:
      length = 8;
      break;
    case FuncCodeMaskWriteRegister:
      length = 10;
      break;
    case FuncCodeReadOilRecord:
      length = 37;
      break;
    default:
      // Keeps the minimum, which answerRemainder treats as unknown: it reads no more and skips the
      // surplus check.
      break;
  }
  return length;
}

}  // namespace modbus
