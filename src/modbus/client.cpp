#include "modbus/client.h"

#include <fmt/format.h>

#include <expected>
#include <array>

namespace modbus {
namespace {

// Variadic rather than an initializer list: g++ 12 cannot keep a braced
// list's backing array in a coroutine frame.
template <class... V>
Bytes dataBlock(V... values) {
  Bytes out;
  out.reserve(sizeof...(values) * 2);
  for (uint16_t v : std::array<uint16_t, sizeof...(values)>{static_cast<uint16_t>(values)...}) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return out;
}

template <class... V>
Bytes dataBlockSuffix(const Bytes& suffix, V... values) {
  Bytes out = dataBlock(values...);
  out.reserve(out.size() + 1 + suffix.size());
  out.push_back(static_cast<uint8_t>(suffix.size() & 0xFF));
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

uint16_t be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

std::string quantityText(const char* what, unsigned quantity, unsigned lo, unsigned hi) {
  return fmt::format("modbus: quantity{} '{}' must be between '{}' and '{}',", what, quantity, lo, hi);
}

class client final : public Client {
 public:
  client(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter)
      : packager_(std::move(packager)), transporter_(std::move(transporter)) {}

  asio::awaitable<Reply> MaskWriteRegister(uint16_t address, uint16_t andMask, uint16_t orMask) override {
    const ProtocolDataUnit request{FuncCodeMaskWriteRegister, dataBlock(address, andMask, orMask)};
    auto sent = co_await send(request);
    if (!sent) co_return std::move(sent.error());
    const Bytes& d = sent->Data;
    if (d.size() != 6) co_return sizeMismatch(d.size(), 6);
    if (be16(d, 0) != address) co_return addressMismatch(be16(d, 0), address);
    if (be16(d, 2) != andMask)
      co_return outOfStep(
          fmt::format("modbus: response AND-mask '{}' does not match request '{}'", be16(d, 2), andMask));
    if (be16(d, 4) != orMask)
      co_return outOfStep(fmt::format("modbus: response OR-mask '{}' does not match request '{}'", be16(d, 4), orMask));
    co_return success(d, 2, 6);
  }

  asio::awaitable<Reply> ReadCoils(uint16_t address, uint16_t quantity) override {
    co_return co_await readCounted(FuncCodeReadCoils, address, quantity, 2000);
  }
  asio::awaitable<Reply> ReadDiscreteInputs(uint16_t address, uint16_t quantity) override {
    co_return co_await readCounted(FuncCodeReadDiscreteInputs, address, quantity, 2000);
  }
  asio::awaitable<Reply> ReadHoldingRegisters(uint16_t address, uint16_t quantity) override {
    co_return co_await readCounted(FuncCodeReadHoldingRegisters, address, quantity, 125);
  }
  asio::awaitable<Reply> ReadInputRegisters(uint16_t address, uint16_t quantity) override {
    co_return co_await readCounted(FuncCodeReadInputRegisters, address, quantity, 125);
  }
  asio::awaitable<Reply> ReadOilRecord(uint16_t address, uint16_t quantity) override {
    co_return co_await readCounted(FuncCodeReadOilRecord, address, quantity, 0);
  }

  asio::awaitable<Reply> ReadFIFOQueue(uint16_t address) override {
    const ProtocolDataUnit request{FuncCodeReadFIFOQueue, dataBlock(address)};
    auto sent = co_await send(request);
    if (!sent) co_return std::move(sent.error());
    const Bytes& d = sent->Data;
    if (d.size() < 4)
      co_return outOfStep(fmt::format("modbus: response data size '{}' is less than expected '{}'", d.size(), 4));
    const unsigned count = be16(d, 0);
    if (d.size() - 2 != count)
      co_return outOfStep(
          fmt::format("modbus: response data size '{}' does not match count '{}'", d.size() - 2, count));
    const unsigned fifo = be16(d, 2);
    if (fifo > 31) co_return outOfStep(fmt::format("modbus: fifo count '{}' is greater than expected '{}'", fifo, 31));
    co_return success(d, 4, d.size());
  }

  asio::awaitable<Reply> ReadWriteMultipleRegisters(uint16_t readAddress, uint16_t readQuantity, uint16_t writeAddress,
                                                    uint16_t writeQuantity, Bytes value) override {
    if (readQuantity < 1 || readQuantity > 125)
      co_return Reply::failure(quantityText(" to read", readQuantity, 1, 125));
    if (writeQuantity < 1 || writeQuantity > 121)
      co_return Reply::failure(quantityText(" to write", writeQuantity, 1, 121));
    const ProtocolDataUnit request{FuncCodeReadWriteMultipleRegisters,
                                   dataBlockSuffix(value, readAddress, readQuantity, writeAddress, writeQuantity)};
    auto sent = co_await send(request);
    if (!sent) co_return std::move(sent.error());
    co_return countedData(std::move(sent->Data), 2u * readQuantity);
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
  using Sent = std::expected<ProtocolDataUnit, Reply>;
  static Reply success(const Bytes& d, size_t from, size_t to) {
    Reply r;
    r.value.assign(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to));
    return r;
  }
  // The answer's data from `from` on, in the answer's own room: no copy
  // per exchange on the read path.
  static Reply success(Bytes&& d, size_t from) {
    d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(from));
    Reply r;
    r.value = std::move(d);
    return r;
  }
  static bool isExceptionAnswer(uint8_t requestFunction, const ProtocolDataUnit& pdu) {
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

  // The data after the byte count, once the count matches what follows
  // and, where the request's quantity fixes it (`expected` > 0), that
  // quantity: an answer to another block of the same station and function
  // would otherwise be decoded as this block's.
  Reply countedData(Bytes&& d, size_t expected) {
    const size_t count = d[0];
    if (d.size() - 1 != count)
      return outOfStep(fmt::format("modbus: response data size '{}' does not match count '{}'", d.size() - 1, count));
    if (expected > 0 && count != expected)
      return outOfStep(fmt::format("modbus: response byte count '{}' does not match expected '{}'", count, expected));
    return success(std::move(d), 1);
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

  // `maxQuantity` 0: no range check.
  asio::awaitable<Reply> readCounted(uint8_t function, uint16_t address, uint16_t quantity, unsigned maxQuantity) {
    if (maxQuantity > 0 && (quantity < 1 || quantity > maxQuantity))
      co_return Reply::failure(quantityText("", quantity, 1, maxQuantity));
    const ProtocolDataUnit request{function, dataBlock(address, quantity)};
    auto sent = co_await send(request);
    if (!sent) co_return std::move(sent.error());
    co_return countedData(std::move(sent->Data), expectedByteCount(function, quantity));
  }

  asio::awaitable<Reply> writeSingle(uint8_t function, uint16_t address, uint16_t value) {
    const ProtocolDataUnit request{function, dataBlock(address, value)};
    Reply r = co_await writeEchoed(request, address, value, "value");
    co_return r;
  }

  asio::awaitable<Reply> writeMultiple(uint8_t function, uint16_t address, uint16_t quantity, const Bytes& value) {
    const ProtocolDataUnit request{function, dataBlockSuffix(value, address, quantity)};
    Reply r = co_await writeEchoed(request, address, quantity, "quantity");
    co_return r;
  }

  // Write answers echo the address and one word: the value written (single
  // writes) or the quantity (multiple writes), named `echoName` in the text.
  asio::awaitable<Reply> writeEchoed(ProtocolDataUnit request, uint16_t address, uint16_t echoed,
                                     const char* echoName) {
    auto sent = co_await send(request);
    if (!sent) co_return std::move(sent.error());
    const Bytes& d = sent->Data;
    if (d.size() != 4) co_return sizeMismatch(d.size(), 4);
    if (be16(d, 0) != address) co_return addressMismatch(be16(d, 0), address);
    Reply r;
    r.value.assign(d.begin() + 2, d.begin() + 4);
    if (be16(d, 2) != echoed)
      r.error = outOfStep(fmt::format("modbus: response {} '{}' does not match request '{}'", echoName, be16(d, 2),
                                      echoed))
                    .error;
    co_return r;
  }

  // Encode, exchange, verify, decode; the decoded response when its
  // function code is the request's and it carries data.
  // Temporaries in a co_await expression are mishandled by g++ 12, so
  // callers pass a named request.
  asio::awaitable<std::expected<ProtocolDataUnit, Reply>> send(const ProtocolDataUnit& request) {
    auto adu = packager_->Encode(request);
    if (!adu) co_return failed(adu.error());
    auto response = co_await transporter_->Send(*adu);
    if (!response) co_return failed(response.error());  // the transport has marked the link
    if (auto v = packager_->Verify(*adu, *response); !v) co_return outOfStep(v.error());
    auto pdu = packager_->Decode(*response);
    if (!pdu) co_return outOfStep(pdu.error());
    if (pdu->FunctionCode != request.FunctionCode) {
      ModbusError e = responseError(*pdu);
      // A well-formed exception is the unit's answer, and the link is in
      // step; anything else under another function code is not.
      if (!isExceptionAnswer(request.FunctionCode, *pdu)) transporter_->answerOutOfStep(e.Error());
      co_return failed(common::Error(e.Error()), e);
    }
    if (pdu->Data.empty()) co_return outOfStep(common::Error("modbus: response data is empty"));
    co_return std::move(*pdu);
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
