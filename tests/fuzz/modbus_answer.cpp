// A unit's answer to each client function: the bytes go through the RTU
// packager (length, station, CRC), the function's response checks, and the
// data that passes is decoded as every data type a tag may have.
//
// Input: function selector, flags, station, four request words, a bit
// count, then the answer frame. Flag bit 0 appends the right CRC to the
// answer and bit 1 puts the request's station in front of it, so that most
// inputs reach the checks behind the framing.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "input.h"
#include "modbus/client.h"
#include "modbus/crc.h"
#include "modbus/rtu.h"
#include "services/codec/decode.h"

namespace {

class AnswerTransport : public modbus::Transporter {
 public:
  modbus::Bytes answer;
  modbus::Bytes request;
  bool fixCrc = false;
  bool fixStation = false;

  asio::awaitable<common::Result<size_t>> Send(modbus::ByteView adu, modbus::FrameRoom room) override {
    request.assign(adu.begin(), adu.end());
    const bool station = fixStation && !adu.empty();
    // Sized up front: g++ 12 warns wrongly about a push_back followed by an
    // insert here.
    modbus::Bytes out(answer.size() + (station ? 1 : 0) + (fixCrc ? 2 : 0));
    size_t n = 0;
    if (station) out[n++] = adu[0];
    for (uint8_t b : answer) out[n++] = b;
    if (fixCrc) {
      const uint16_t c = modbus::crcModbus(std::span<const uint8_t>(out.data(), n));
      out[n++] = static_cast<uint8_t>(c & 0xFF);
      out[n++] = static_cast<uint8_t>(c >> 8);
    }
    // The link never hands over more than one frame's worth.
    const size_t taken = std::min(out.size(), room.size());
    std::copy_n(out.begin(), taken, room.begin());
    co_return taken;
  }
};

constexpr std::string_view kDataTypes[] = {
    "Int8",     "UInt8",    "Int8-16BE", "Int8-16LE", "UInt8-16BE", "UInt8-16LE", "Int16BE",   "Int16LE",
    "UInt16BE", "UInt16LE", "Int32BE",   "Int32LE",   "UInt32BE",   "UInt32LE",   "FloatBE",   "FloatLE",
    "Int32BE-", "Int32LE-", "UInt32BE-", "UInt32LE-", "FloatBE-",   "FloatLE-",   "DoubleBE",  "DoubleLE",
    "Int64BE",  "Int64LE",  "UInt64BE",  "UInt64LE",  "Int64BE-",   "Int64LE-",   "UInt64BE-", "UInt64LE-",
    "Boolean",  "BCD",      "HEX",       "String",    "",           "int16be",
};

asio::awaitable<modbus::Reply> call(modbus::Client& c, uint8_t which, uint16_t a, uint16_t b, uint16_t x, uint16_t y,
                                    const modbus::Bytes& value) {
  switch (which % 12) {
    case 0:
      return c.ReadCoils(a, b);
    case 1:
      return c.ReadDiscreteInputs(a, b);
    case 2:
      return c.ReadHoldingRegisters(a, b);
    case 3:
      return c.ReadInputRegisters(a, b);
    case 4:
      return c.ReadOilRecord(a, b);
    case 5:
      return c.ReadFIFOQueue(a);
    case 6:
      return c.MaskWriteRegister(a, b, x);
    case 7:
      return c.ReadWriteMultipleRegisters(a, b, x, y, value);
    case 8:
      return c.WriteMultipleCoils(a, b, value);
    case 9:
      return c.WriteMultipleRegisters(a, b, value);
    case 10:
      return c.WriteSingleCoil(a, b);
    default:
      return c.WriteSingleRegister(a, b);
  }
}

void decodeEveryType(std::span<const uint8_t> data, int bitNum) {
  for (std::string_view name : kDataTypes) {
    const services::Decoder* d = services::findDecoder(name);
    // The bit count a tag of the whole data would have, and the fuzzed one.
    (void)services::decodeWith(d, static_cast<int>(data.size()) * 8, data);
    (void)services::decodeWith(d, bitNum, data);
    (void)services::buf2TypeValue(std::string(name), bitNum, data);
  }
  (void)services::byteSwap(data);
  (void)services::byteSwap64(data);
  (void)services::byte2Bcd2Int(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t which = in.u8();
  const uint8_t flags = in.u8();
  const uint8_t station = in.u8();
  const uint16_t a = in.u16(), b = in.u16(), x = in.u16(), y = in.u16();
  const int bitNum = static_cast<int8_t>(in.u8()) * 8 + (flags >> 4);
  auto rest = in.rest();

  auto packager = std::make_shared<modbus::rtuPackager>();
  packager->SlaveId = station;
  auto transport = std::make_shared<AnswerTransport>();
  transport->answer.assign(rest.begin(), rest.end());
  transport->fixCrc = flags & 1;
  transport->fixStation = flags & 2;
  // A write's value: the answer's own bytes serve, capped where a frame ends.
  const modbus::Bytes value(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 240));

  auto client = modbus::NewClient(packager, transport);
  asio::io_context io;
  modbus::Reply reply;
  bool done = false;
  asio::co_spawn(io, call(*client, which, a, b, x, y, value), [&](std::exception_ptr e, modbus::Reply r) {
    FUZZ_CHECK(!e);  // failures are values, never exceptions
    reply = std::move(r);
    done = true;
  });
  io.run();
  FUZZ_CHECK(done);

  if (!transport->request.empty()) {
    // What the framing would wait for is always within one frame.
    const size_t expect = modbus::calculateResponseLength(transport->request);
    FUZZ_CHECK(expect >= modbus::rtuMinSize);
    (void)packager->Decode(transport->request);
  }
  if (reply.exception) {
    FUZZ_CHECK(!reply.ok());
    (void)reply.exception->Error();
  }
  if (reply.ok()) decodeEveryType(reply.value, bitNum);
  // The decoders also see what a failed check left behind, and raw frames.
  decodeEveryType(rest, bitNum);
  return 0;
}
