#include "modbus/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>

namespace modbus {
namespace {

// A request's data before a write's value: at most four words and a byte
// count, held in place.
struct RequestHead {
  std::array<uint8_t, 9> bytes{};
  uint8_t size = 0;
  ByteView view() const { return {bytes.data(), size}; }
};

// Variadic rather than an initializer list: g++ 12 cannot keep a braced
// list's backing array in a coroutine frame.
template <class... V>
RequestHead dataBlock(V... values) {
  static_assert(sizeof...(values) <= 4);
  RequestHead out;
  for (uint16_t v : std::array<uint16_t, sizeof...(values)>{static_cast<uint16_t>(values)...}) {
    out.bytes[out.size++] = static_cast<uint8_t>(v >> 8);
    out.bytes[out.size++] = static_cast<uint8_t>(v & 0xFF);
  }
  return out;
}

// The words, then the byte count of the value that follows them.
template <class... V>
RequestHead dataBlockSuffix(const Bytes& suffix, V... values) {
  RequestHead out = dataBlock(values...);
  out.bytes[out.size++] = static_cast<uint8_t>(suffix.size() & 0xFF);
  return out;
}

uint16_t be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

std::string quantityText(const char* what, unsigned quantity, unsigned lo, unsigned hi) {
  return fmt::format("modbus: quantity{} '{}' must be between '{}' and '{}',", what, quantity, lo, hi);
}

// An answer's room, in the frame of the operation that checks the answer:
// each exchange has its own, so no answer is read over another one still in
// use, and nothing is allocated for it. The checks run in plain functions
// and the coroutines hold little else: Asio recycles a coroutine's frame
// only up to about 1 KB, and allocates a larger one for every call.
using AnswerRoom = std::array<uint8_t, rtuMaxSize>;

class client final : public Client {
 public:
  client(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter)
      : packager_(std::move(packager)), transporter_(std::move(transporter)) {}

  asio::awaitable<Reply> MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask) override {
    const RequestHead head = dataBlock(address, andMask, orMask);
    AnswerRoom answer;
    auto sent = co_await send(FuncCodeMaskWriteRegister, head, {}, answer);
    if (!sent) co_return std::move(sent.error());
    co_return maskAnswer(sent->Data, address, andMask, orMask);
  }

  // The reads hand their call on without a coroutine of their own: each
  // level of coroutine is a frame to allocate per exchange.
  asio::awaitable<Reply> ReadCoils(uint16_t address, uint16_t quantity) override {
    return readCounted(FuncCodeReadCoils, address, quantity, nullptr);
  }
  asio::awaitable<Reply> ReadDiscreteInputs(uint16_t address, uint16_t quantity) override {
    return readCounted(FuncCodeReadDiscreteInputs, address, quantity, nullptr);
  }
  asio::awaitable<Reply> ReadHoldingRegisters(uint16_t address, uint16_t quantity) override {
    return readCounted(FuncCodeReadHoldingRegisters, address, quantity, nullptr);
  }
  asio::awaitable<Reply> ReadInputRegisters(uint16_t address, uint16_t quantity) override {
    return readCounted(FuncCodeReadInputRegisters, address, quantity, nullptr);
  }
  asio::awaitable<Reply> ReadOilRecord(uint16_t address, uint16_t quantity) override {
    return readCounted(FuncCodeReadOilRecord, address, quantity, nullptr);
  }
  asio::awaitable<Reply> Read(uint8_t function, uint16_t address, uint16_t quantity, Bytes& into) override {
    return readCounted(function, address, quantity, &into);
  }

  asio::awaitable<Reply> ReadFIFOQueue(uint16_t address) override {
    const RequestHead head = dataBlock(address);
    AnswerRoom answer;
    auto sent = co_await send(FuncCodeReadFIFOQueue, head, {}, answer);
    if (!sent) co_return std::move(sent.error());
    co_return fifoAnswer(sent->Data);
  }

  asio::awaitable<Reply> ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress,
                                                    uint16_t writeQuantity, Bytes value) override {
    if (readQuantity < 1 || readQuantity > 125)
      co_return Reply::failure(quantityText(" to read", readQuantity, 1, 125));
    if (writeQuantity < 1 || writeQuantity > 121)
      co_return Reply::failure(quantityText(" to write", writeQuantity, 1, 121));
    const RequestHead head = dataBlockSuffix(value, readAddress, readQuantity, writeAddress, writeQuantity);
    AnswerRoom answer;
    auto sent = co_await send(FuncCodeReadWriteMultipleRegisters, head, value, answer);
    if (!sent) co_return std::move(sent.error());
    co_return countedData(sent->Data, 2u * readQuantity);
  }

  asio::awaitable<Reply> WriteMultipleCoils(uint16_t address, uint16_t quantity, Bytes value) override {
    if (quantity < 1 || quantity > 1968) co_return Reply::failure(quantityText("", quantity, 1, 1968));
    co_return co_await writeMultiple(FuncCodeWriteMultipleCoils, address, quantity, value);
  }
  asio::awaitable<Reply> WriteMultipleRegisters(uint16_t address, uint16_t quantity, Bytes value) override {
    if (quantity < 1 || quantity > 123) co_return Reply::failure(quantityText("", quantity, 1, 123));
    co_return co_await writeMultiple(FuncCodeWriteMultipleRegisters, address, quantity, value);
  }

  asio::awaitable<Reply> WriteSingleCoil(uint16_t address, uint16_t value) override {
    if (value != 0xFF00 && value != 0x0000)
      co_return Reply::failure(fmt::format("modbus: state '{}' must be either 0xFF00 (ON) or 0x0000 (OFF)", value));
    co_return co_await writeSingle(FuncCodeWriteSingleCoil, address, value);
  }
  asio::awaitable<Reply> WriteSingleRegister(uint16_t address, uint16_t value) override {
    co_return co_await writeSingle(FuncCodeWriteSingleRegister, address, value);
  }

 private:
  using Sent = std::expected<PduView, Reply>;
  // The reply keeps its data in a vector of its own: the caller holds it
  // past the exchange, while the answer's room ends with the operation.
  static Reply success(ByteView d, size_t from, size_t to) {
    Reply r;
    r.value.assign(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to));
    return r;
  }
  static bool isExceptionAnswer(uint8_t requestFunction, const PduView& pdu) {
    return pdu.FunctionCode == (requestFunction | 0x80) && pdu.Data.size() == 1;
  }
  static Sent failed(common::Error e, std::optional<ModbusError> exception = std::nullopt) {
    Reply r;
    r.error = std::move(e);
    r.exception = exception;
    return std::unexpected(std::move(r));
  }

  // An answer that does not fit its request fails the exchange, and the
  // link waits to go quiet before the next one: the right answer, or
  // another late one, may still be on its way.
  Reply outOfStep(std::string text) {
    transporter_->answerOutOfStep(text);
    return Reply::failure(std::move(text));
  }
  Sent outOfStep(common::Error e) {
    transporter_->answerOutOfStep(e.text());
    return failed(std::move(e));
  }

  Reply sizeMismatch(size_t got, size_t want) {
    return outOfStep(fmt::format("modbus: response data size '{}' does not match expected '{}'", got, want));
  }
  Reply addressMismatch(unsigned got, unsigned want) {
    return outOfStep(fmt::format("modbus: response address '{}' does not match request '{}'", got, want));
  }

  Reply maskAnswer(ByteView d, uint16_t address, uint16_t andMask, uint16_t orMask) {
    if (d.size() != 6) return sizeMismatch(d.size(), 6);
    if (be16(d, 0) != address) return addressMismatch(be16(d, 0), address);
    if (be16(d, 2) != andMask)
      return outOfStep(fmt::format("modbus: response AND-mask '{}' does not match request '{}'", be16(d, 2), andMask));
    if (be16(d, 4) != orMask)
      return outOfStep(fmt::format("modbus: response OR-mask '{}' does not match request '{}'", be16(d, 4), orMask));
    return success(d, 2, 6);
  }

  Reply fifoAnswer(ByteView d) {
    if (d.size() < 4)
      return outOfStep(fmt::format("modbus: response data size '{}' is less than expected '{}'", d.size(), 4));
    const unsigned count = be16(d, 0);
    if (d.size() - 2 != count)
      return outOfStep(fmt::format("modbus: response data size '{}' does not match count '{}'", d.size() - 2, count));
    const unsigned fifo = be16(d, 2);
    if (fifo > 31) return outOfStep(fmt::format("modbus: fifo count '{}' is greater than expected '{}'", fifo, 31));
    return success(d, 4, d.size());
  }

  // Write answers echo the address and one word: the value written (single
  // writes) or the quantity (multiple writes), named `echoName` in the text.
  Reply echoAnswer(ByteView d, uint16_t address, uint16_t echoed, const char* echoName) {
    if (d.size() != 4) return sizeMismatch(d.size(), 4);
    if (be16(d, 0) != address) return addressMismatch(be16(d, 0), address);
    Reply r = success(d, 2, 4);
    if (be16(d, 2) != echoed)
      r.error =
          outOfStep(fmt::format("modbus: response {} '{}' does not match request '{}'", echoName, be16(d, 2), echoed))
              .error;
    return r;
  }

  // The data after the byte count, once the count matches what follows
  // and, where the request's quantity fixes it (`expected` > 0), that
  // quantity: an answer to another block of the same station and function
  // would otherwise be decoded as this block's.
  Reply countedData(ByteView d, size_t expected) {
    if (Reply checked = checkCount(d, expected); !checked.ok()) return checked;
    return success(d, 1, d.size());
  }
  Reply checkCount(ByteView d, size_t expected) {
    const size_t count = d[0];
    if (d.size() - 1 != count)
      return outOfStep(fmt::format("modbus: response data size '{}' does not match count '{}'", d.size() - 1, count));
    if (expected > 0 && count != expected)
      return outOfStep(fmt::format("modbus: response byte count '{}' does not match expected '{}'", count, expected));
    return Reply{};
  }
  // countedData for an answer that lies in `room`: the data is moved to the
  // front of it, and `room` ends with it.
  Reply keepCountedData(ByteView d, size_t expected, Bytes& room) {
    Reply checked = checkCount(d, expected);
    if (!checked.ok()) return checked;
    const size_t from = static_cast<size_t>(d.data() + 1 - room.data());
    std::memmove(room.data(), room.data() + from, d.size() - 1);
    room.resize(d.size() - 1);
    return checked;
  }

  // The byte count a read answer must carry; 0 where the quantity does not
  // fix it (the units' record read).
  static size_t expectedByteCount(uint8_t function, uint16_t quantity) {
    switch (function) {
      case FuncCodeReadCoils:
      case FuncCodeReadDiscreteInputs:
        return (quantity + 7u) / 8u;
      case FuncCodeReadHoldingRegisters:
      case FuncCodeReadInputRegisters:
        return 2u * quantity;
      default:
        return 0;
    }
  }

  // The most a read of this function may ask for; 0: no range check.
  static unsigned maxReadQuantity(uint8_t function) {
    switch (function) {
      case FuncCodeReadCoils:
      case FuncCodeReadDiscreteInputs:
        return 2000;
      case FuncCodeReadHoldingRegisters:
      case FuncCodeReadInputRegisters:
        return 125;
      default:
        return 0;
    }
  }

  // The exchange itself is awaited in exchangeRead rather than through
  // send(): one frame less for every block a poll reads. The answer is read
  // into the caller's `into`, or into the reply's own value, rather than a
  // room in the frame, and the request is kept in a few bytes (a read
  // request is short in any framing). What can be refused is refused here,
  // outside the exchange's frame: every unit holds one at the peak of a
  // period, so the checks and their replies stay out of it.
  asio::awaitable<Reply> readCounted(uint8_t function, uint16_t address, uint16_t quantity, Bytes* into) {
    if (function != FuncCodeReadOilRecord && maxReadQuantity(function) == 0)
      return replied(Reply::failure(fmt::format("modbus: function code '{}' is not a read", function)));
    if (const unsigned most = maxReadQuantity(function); most > 0 && (quantity < 1 || quantity > most))
      return replied(Reply::failure(quantityText("", quantity, 1, most)));
    Bytes own;
    Bytes& room = into ? *into : own;
    room.resize(rtuMaxSize);
    std::array<uint8_t, 32> request;
    const auto length = layOutRead(function, dataBlock(address, quantity), FrameRoom(room.data(), rtuMaxSize), request);
    if (!length) return replied(std::move(failed(length.error()).error()));
    // `own` moves with its room: the answer still goes where it was laid out.
    return exchangeRead(function, quantity, request, *length, std::move(own), into);
  }

  static asio::awaitable<Reply> replied(Reply reply) { co_return reply; }

  // The read's exchange; the reply is made from its outcome in readReply.
  asio::awaitable<Reply> exchangeRead(uint8_t function, uint16_t quantity, std::array<uint8_t, 32> request,
                                      size_t length, Bytes own, Bytes* into) {
    Bytes& room = into ? *into : own;
    const ByteView adu(request.data(), length);
    const common::Result<size_t> received = co_await transporter_->Send(adu, FrameRoom(room.data(), rtuMaxSize));
    co_return readReply(function, quantity, adu, received, room, own, into);
  }

  Reply readReply(uint8_t function, uint16_t quantity, ByteView adu, const common::Result<size_t>& received,
                  Bytes& room, Bytes& own, const Bytes* into) {
    auto pdu = answerOf(function, adu, received, FrameRoom(room.data(), rtuMaxSize));
    if (!pdu) return std::move(pdu.error());
    Reply reply = keepCountedData(pdu->Data, expectedByteCount(function, quantity), room);
    if (reply.ok() && !into) reply.value = std::move(own);
    return reply;
  }

  // Lays the read request out in `room` and copies it to `request`; its
  // length.
  common::Result<size_t> layOutRead(uint8_t function, const RequestHead& head, FrameRoom room,
                                    std::array<uint8_t, 32>& request) {
    const auto length = packager_->Encode(function, head.view(), {}, room);
    if (!length) return length;
    if (*length > request.size()) return common::fail(fmt::format("modbus: read request of {} bytes", *length));
    std::copy_n(room.begin(), *length, request.begin());
    return *length;
  }

  asio::awaitable<Reply> writeSingle(uint8_t function, uint16_t address, uint16_t value) {
    const RequestHead head = dataBlock(address, value);
    AnswerRoom answer;
    auto sent = co_await send(function, head, {}, answer);
    if (!sent) co_return std::move(sent.error());
    co_return echoAnswer(sent->Data, address, value, "value");
  }

  // `value` is the caller's, alive until this ends.
  asio::awaitable<Reply> writeMultiple(uint8_t function, uint16_t address, uint16_t quantity, const Bytes& value) {
    const RequestHead head = dataBlockSuffix(value, address, quantity);
    AnswerRoom answer;
    auto sent = co_await send(function, head, value, answer);
    if (!sent) co_return std::move(sent.error());
    co_return echoAnswer(sent->Data, address, quantity, "quantity");
  }

  // The answer's checks up to its data unit: framing, station, CRC, and
  // the function code (an exception answer under the request's).
  Sent answerUnit(uint8_t function, ByteView adu, ByteView response) {
    if (auto v = packager_->Verify(adu, response); !v) return outOfStep(v.error());
    auto pdu = packager_->Decode(response);
    if (!pdu) return outOfStep(pdu.error());
    if (pdu->FunctionCode != function) {
      ModbusError e = responseErrorOf(*pdu);
      // A well-formed exception is the unit's answer, and the link is in
      // step; anything else under another function code is not.
      if (!isExceptionAnswer(function, *pdu)) transporter_->answerOutOfStep(e.Error());
      return failed(common::Error(e.Error()), e);
    }
    if (pdu->Data.empty()) return outOfStep(common::Error("modbus: response data is empty"));
    return *pdu;
  }

  // Encode, exchange, verify, decode; the decoded response when its
  // function code is the request's and it carries data. The request frame
  // is laid out in place; the answer is read into the caller's room, where
  // the data returned lies.
  // Temporaries in a co_await expression are mishandled by g++ 12, so
  // callers pass a named head.
  asio::awaitable<Sent> send(uint8_t function, RequestHead head, ByteView tail, AnswerRoom& answer) {
    std::array<uint8_t, rtuMaxSize> request;
    const auto length = packager_->Encode(function, head.view(), tail, request);
    if (!length) co_return failed(length.error());
    const ByteView adu(request.data(), *length);
    const auto received = co_await transporter_->Send(adu, answer);
    co_return answerOf(function, adu, received, answer);
  }

  // What the transport received, checked up to the answer's data unit.
  Sent answerOf(uint8_t function, ByteView adu, const common::Result<size_t>& received, ByteView answer) {
    if (!received) return failed(received.error());  // the transport has marked the link
    return answerUnit(function, adu, ByteView(answer.data(), *received));
  }

  std::shared_ptr<Packager> packager_;
  std::shared_ptr<Transporter> transporter_;
};

}  // namespace

std::unique_ptr<Client> NewClient(std::shared_ptr<TCPRTUClientHandler> handler) {
  std::shared_ptr<Packager> packager = handler;
  std::shared_ptr<Transporter> transporter = handler;
  return NewClient(std::move(packager), std::move(transporter));
}

std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter) {
  return std::make_unique<client>(std::move(packager), std::move(transporter));
}

std::unique_ptr<Client> NewStationClient(std::shared_ptr<Transporter> link, uint8_t station) {
  auto packager = std::make_shared<rtuPackager>();
  packager->SlaveId = station;
  return NewClient(std::move(packager), std::move(link));
}

}  // namespace modbus
