// Argument and response checks of the client functions, with a transport
// that answers from a script (the bytes on a real connection are covered by
// the link tests).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <deque>
#include <functional>

#include "modbus/client.h"
#include "modbus/crc.h"

namespace modbus {
namespace {

// Appends the checksum low byte first, the order of Modbus RTU; a 0x0B entry after 0xC4 in a frame
// means the value 0x0BC4.
Bytes withCrc(Bytes f) {
  const uint16_t c = crcModbus(f);
  f.push_back(c & 0xFF);
  f.push_back(c >> 8);
  return f;
}

// Stands in for the link: it notes what the client sends and hands out prepared answers in order.
// No time passes and no bytes travel, so a test sees only the client's own decisions.
class ScriptedTransport : public Transporter {
 public:
  std::vector<Bytes> sent;
  std::deque<Bytes> answers;
  int outOfStep = 0;  // answers the client found not to fit their request
  void answerOutOfStep(const std::string&) override { ++outOfStep; }
  asio::awaitable<common::Result<size_t>> Send(ByteView adu, FrameRoom answer) override {
    // Noted before the script is consulted, so a request without an answer still counts as sent.
    // The bytes are copied because a view does not own them.
    sent.emplace_back(adu.begin(), adu.end());
    if (answers.empty()) co_return common::fail("no answer scripted");
    // Copied out first, since pop_front destroys the element it would otherwise refer to.
    const Bytes a = answers.front();
    answers.pop_front();
    // Never writes beyond the room the client offers; a longer scripted answer is cut to fit.
    const size_t n = std::min(a.size(), answer.size());
    std::copy_n(a.begin(), n, answer.begin());
    co_return n;
  }
};

struct Checks : ::testing::Test {
  std::shared_ptr<rtuPackager> packager = std::make_shared<rtuPackager>();
  // Shared with the client, so a test can go on adding answers and reading what was sent while the
  // client uses the same transport.
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<Client> client;
  Checks() {
    // The station address is fixed at 1, which is why the frames in these tests begin with 1 and
    // an answer from 2 is refused.
    packager->SlaveId = 1;
    client = NewClient(packager, transport);
  }
  // Runs one operation to its end on a loop of its own. io.run() returns only when no work is
  // left, so the reply has been stored by the time it is returned.
  Reply run(asio::awaitable<Reply> op) {
    asio::io_context io;
    Reply out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, Reply r) { out = std::move(r); });
    io.run();
    return out;
  }
  // Takes the frame with its address but without the checksum. A test that needs a broken checksum
  // puts its bytes into the transport's queue directly.
  void answer(Bytes pduWithAddress) { transport->answers.push_back(withCrc(std::move(pduWithAddress))); }
};

// The quantities sit just outside their ranges, at zero or one above the maximum. The write calls
// also pass no data, yet the error named is the quantity, so that is what the caller is told.
TEST_F(Checks, ArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    // A function and not a ready operation, because the coroutine can be made only when the client
    // of the running fixture is at hand.
    std::function<asio::awaitable<Reply>(Client&)> op;
    std::string text;
  } cases[] = {
      {[](Client& c) { return c.ReadHoldingRegisters(0, 126); },
       "modbus: quantity '126' must be between '1' and '125',"},
      {[](Client& c) { return c.ReadInputRegisters(0, 0); }, "modbus: quantity '0' must be between '1' and '125',"},
      {[](Client& c) { return c.ReadCoils(0, 0); }, "modbus: quantity '0' must be between '1' and '2000',"},
      {[](Client& c) { return c.ReadDiscreteInputs(0, 2001); },
       "modbus: quantity '2001' must be between '1' and '2000',"},
      {[](Client& c) { return c.WriteMultipleCoils(0, 1969, {}); },
       "modbus: quantity '1969' must be between '1' and '1968',"},
      {[](Client& c) { return c.WriteMultipleRegisters(0, 124, {}); },
       "modbus: quantity '124' must be between '1' and '123',"},
      {[](Client& c) { return c.WriteMultipleRegisters(0, 0, {}); },
       "modbus: quantity '0' must be between '1' and '123',"},
      {[](Client& c) { return c.ReadWriteMultipleRegisters(0, 126, 0, 1, {}); },
       "modbus: quantity to read '126' must be between '1' and '125',"},
      {[](Client& c) { return c.ReadWriteMultipleRegisters(0, 1, 0, 122, {}); },
       "modbus: quantity to write '122' must be between '1' and '121',"},
      {[](Client& c) { return c.WriteSingleCoil(5, 1); },
       "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
  };
  for (auto& c : cases) {
    Reply r = run(c.op(*client));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error->text(), c.text);
    EXPECT_TRUE(r.value.empty());
  }
  // Checked once for the whole table: had any call reached the transport, its frame would be
  // listed here.
  EXPECT_TRUE(transport->sent.empty());
}

// Answers are queued before the call that needs them and are the shortest that pass the checks, so
// the calls succeed and the frames they sent can be compared byte by byte.
TEST_F(Checks, RequestFramesCarryTheDataBlocks) {
  answer({1, 5, 0, 5, 0xFF, 0});
  EXPECT_TRUE(run(client->WriteSingleCoil(5, 0xFF00)).ok());
  // The answer to a block write repeats only the address and the quantity, not the data.
  answer({1, 16, 0, 2, 0, 2});
  EXPECT_TRUE(run(client->WriteMultipleRegisters(2, 2, {1, 2, 3, 4})).ok());
  answer({1, 23, 2, 0, 9});
  EXPECT_TRUE(run(client->ReadWriteMultipleRegisters(1, 1, 7, 1, {0, 9})).ok());
  answer({1, 22, 0, 4, 0, 0xF2, 0, 0x25});
  auto mask = run(client->MaskWriteRegister(4, 0xF2, 0x25));
  EXPECT_TRUE(mask.ok());
  // The value holds the two masks without the register address that precedes them in the answer.
  EXPECT_EQ(mask.value, (Bytes{0, 0xF2, 0, 0x25}));
  ASSERT_EQ(transport->sent.size(), 4u);
  EXPECT_EQ(transport->sent[0], withCrc({1, 5, 0, 5, 0xFF, 0}));
  // After address 2 and quantity 2 comes the byte count 4, two bytes for each register, which the
  // client works out itself.
  EXPECT_EQ(transport->sent[1], withCrc({1, 16, 0, 2, 0, 2, 4, 1, 2, 3, 4}));
  // The read block comes first (address 1, quantity 1), then the write block (address 7, quantity
  // 1), its byte count 2 and its data; swapping the two pairs of arguments would show here.
  EXPECT_EQ(transport->sent[2], withCrc({1, 23, 0, 1, 0, 1, 0, 7, 0, 1, 2, 0, 9}));
  EXPECT_EQ(transport->sent[3], withCrc({1, 22, 0, 4, 0, 0xF2, 0, 0x25}));
}

TEST_F(Checks, ResponseChecks) {
  // Expected byte counts come from the request: ten registers give 20 bytes, nine coils need 2 and
  // eight need 1. A FIFO answer counts its own two-byte length field as well, so two registers
  // give a byte count of 6.
  struct Case {
    Bytes response;  // without CRC
    std::function<asio::awaitable<Reply>(Client&)> op;
    std::string text;       // empty: success
    Bytes value;            // result bytes expected (also next to an error)
    // True by default, as most rows are faulty answers; the rows with a proper answer set it to
    // false.
    bool outOfStep = true;  // the link must go quiet before the next request
  } cases[] = {
      {{1, 3, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       [](Client& c) { return c.ReadHoldingRegisters(0, 10); },
       "modbus: response data size '19' does not match count '20'",
       {}},
      {{1, 3, 2, 0x12, 0x34}, [](Client& c) { return c.ReadHoldingRegisters(0, 1); }, "", {0x12, 0x34}, false},
      // The answer of another block of the same station and function: its
      // byte count is not what this request's quantity gives.
      {{1, 3, 2, 0x12, 0x34},
       [](Client& c) { return c.ReadHoldingRegisters(0, 10); },
       "modbus: response byte count '2' does not match expected '20'",
       {}},
      {{1, 4, 4, 0, 1, 0, 2},
       [](Client& c) { return c.ReadInputRegisters(0, 1); },
       "modbus: response byte count '4' does not match expected '2'",
       {}},
      {{1, 1, 2, 0xFF, 0x01}, [](Client& c) { return c.ReadCoils(0, 9); }, "", {0xFF, 0x01}, false},
      {{1, 1, 2, 0xFF, 0x00},
       [](Client& c) { return c.ReadCoils(0, 8); },
       "modbus: response byte count '2' does not match expected '1'",
       {}},
      {{1, 2, 1, 0x01},
       [](Client& c) { return c.ReadDiscreteInputs(0, 9); },
       "modbus: response byte count '1' does not match expected '2'",
       {}},
      {{1, 23, 2, 0, 1},
       [](Client& c) {
         // The expected count follows the quantity to read, 2 registers or 4 bytes; the one
         // register written plays no part in it.
         return c.ReadWriteMultipleRegisters(0, 2, 5, 1, {0, 1});
       },
       "modbus: response byte count '2' does not match expected '4'",
       {}},
      {{1, 6, 0, 1, 0, 9},
       [](Client& c) { return c.WriteSingleRegister(1, 8); },
       "modbus: response value '9' does not match request '8'",
       {0, 9}},
      {{1, 6, 0, 2, 0, 8},
       [](Client& c) { return c.WriteSingleRegister(1, 8); },
       "modbus: response address '2' does not match request '1'",
       {}},
      {{1, 6, 0, 1, 0},
       [](Client& c) { return c.WriteSingleRegister(1, 8); },
       "modbus: response data size '3' does not match expected '4'",
       {}},
      {{1, 16, 0, 1, 0, 3},
       [](Client& c) {
         // The address matches and the quantity does not. The reply then carries the error and
         // also the bytes 0, 3 that were compared, so both must be checked.
         return c.WriteMultipleRegisters(1, 2, {0, 0, 0, 0});
       },
       "modbus: response quantity '3' does not match request '2'",
       {0, 3}},
      {{1, 22, 0, 4, 0, 0xF2, 0, 0x26},
       [](Client& c) { return c.MaskWriteRegister(4, 0xF2, 0x25); },
       "modbus: response OR-mask '38' does not match request '37'",
       {}},
      {{1, 22, 0, 4, 0, 0xF3, 0, 0x25},
       [](Client& c) { return c.MaskWriteRegister(4, 0xF2, 0x25); },
       "modbus: response AND-mask '243' does not match request '242'",
       {}},
      {{1, 24, 0, 6, 0, 2, 0, 1, 0, 2}, [](Client& c) { return c.ReadFIFOQueue(0); }, "", {0, 1, 0, 2}, false},
      {{1, 24, 0, 6, 0, 2, 0, 1},
       [](Client& c) { return c.ReadFIFOQueue(0); },
       "modbus: response data size '4' does not match count '6'",
       {}},
      {{1, 24, 0, 2, 0, 32},
       [](Client& c) { return c.ReadFIFOQueue(0); },
       "modbus: fifo count '32' is greater than expected '31'",
       {}},
      {{1, 24, 0, 2},
       [](Client& c) { return c.ReadFIFOQueue(0); },
       "modbus: response data size '2' is less than expected '4'",
       {}},
      {{1, 3}, [](Client& c) { return c.ReadHoldingRegisters(0, 1); }, "modbus: response data is empty", {}},
      {{1, 0x81}, [](Client& c) { return c.ReadCoils(0, 1); }, "modbus: exception '0' (unknown), function '129'", {}},
      // A well-formed exception is an answer: the link is in step.
      {{1, 0x81, 2},
       [](Client& c) { return c.ReadCoils(0, 1); },
       "modbus: exception '2' (illegal data address), function '129'",
       {},
       false},
      {{1, 0x84, 2, 0},
       [](Client& c) { return c.ReadInputRegisters(0, 1); },
       "modbus: exception '2' (illegal data address), function '132'",
       {}},
      {{1, 4, 2, 0, 1},
       [](Client& c) { return c.ReadHoldingRegisters(0, 1); },
       "modbus: exception '2' (illegal data address), function '4'",
       {}},
  };
  for (auto& c : cases) {
    answer(c.response);
    // The counter runs on through the whole table, so each row looks only at its own change.
    const int outOfStepBefore = transport->outOfStep;
    Reply r = run(c.op(*client));
    // Exactly one report for an unfit answer, not one per failed check. An exception with a
    // surplus byte, or an answer for another function, still reads as an exception but counts as
    // out of step.
    EXPECT_EQ(transport->outOfStep - outOfStepBefore, c.outOfStep ? 1 : 0) << c.text;
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error->text(), c.text);
    }
    // Compared after failures too, since some errors come with bytes and others must leave the
    // value empty.
    EXPECT_EQ(r.value, c.value) << c.text;
  }
  // The exception answer is also given as a record.
  answer({1, 0x81, 2});
  Reply r = run(client->ReadCoils(0, 1));
  ASSERT_TRUE(r.exception);
  // The function code is kept as received, with the exception bit: 0x81 is 128 + 1 for ReadCoils.
  EXPECT_EQ(r.exception->FunctionCode, 129);
  EXPECT_EQ(r.exception->ExceptionCode, 2);
}

TEST_F(Checks, FramingFailuresComeBackUnchanged) {
  // Goes into the queue directly, since answer() would append a valid checksum.
  transport->answers.push_back({1, 3, 2, 0, 1, 0, 0});  // bad CRC
  Reply r = run(client->ReadHoldingRegisters(0, 1));
  ASSERT_FALSE(r.ok());
  // Only the start is compared; the rest is the computed checksum.
  EXPECT_TRUE(r.error->text().starts_with("modbus: response crc '0' does not match expected '"));
  // The checksum is right this time, so the refusal can only come from the station address.
  answer({2, 3, 2, 0, 1});
  r = run(client->ReadHoldingRegisters(0, 1));
  EXPECT_EQ(r.error->text(), "modbus: response slave id '2' does not match request '1'");
  // One for the bad checksum and one for the wrong station.
  EXPECT_EQ(transport->outOfStep, 2);
  r = run(client->ReadHoldingRegisters(0, 1));  // transport failure: the transport marks the link itself
  EXPECT_EQ(r.error->text(), "no answer scripted");
  EXPECT_EQ(transport->outOfStep, 2);
}

// The poll path's read: the data lands in the caller's room (whatever it
// held before, and whatever size), the reply's own value stays empty, and
// the checks and refusals are those of the named reads.
TEST_F(Checks, ReadLeavesTheDataInTheCallersRoom) {
  // For a refused request the response is left empty, which also tells the loop to expect nothing
  // sent. Function 66 is given one as its quantity and gets three bytes back: there the byte count
  // is not held against the quantity.
  struct Case {
    uint8_t function;
    uint16_t quantity;
    Bytes response;    // without CRC; empty: nothing is sent
    std::string text;  // empty: success
    Bytes data;
  } cases[] = {
      {FuncCodeReadHoldingRegisters, 2, {1, 3, 4, 0x12, 0x34, 0x56, 0x78}, "", {0x12, 0x34, 0x56, 0x78}},
      {FuncCodeReadInputRegisters, 1, {1, 4, 2, 0, 7}, "", {0, 7}},
      {FuncCodeReadCoils, 9, {1, 1, 2, 0xFF, 0x01}, "", {0xFF, 0x01}},
      {FuncCodeReadDiscreteInputs, 1, {1, 2, 1, 0x01}, "", {0x01}},
      {FuncCodeReadOilRecord, 1, {1, 66, 3, 9, 8, 7}, "", {9, 8, 7}},
      {FuncCodeReadHoldingRegisters, 10, {1, 3, 2, 0x12, 0x34},
       "modbus: response byte count '2' does not match expected '20'", {}},
      {FuncCodeReadHoldingRegisters, 126, {}, "modbus: quantity '126' must be between '1' and '125',", {}},
      {FuncCodeReadCoils, 2001, {}, "modbus: quantity '2001' must be between '1' and '2000',", {}},
      {FuncCodeWriteSingleRegister, 1, {}, "modbus: function code '6' is not a read", {}},
  };
  // One buffer serves the whole table, so later rows start from the size and content that the row
  // before left. The first must shrink it from 300 bytes to 4, and function 66 has to grow it from
  // 1 to 3.
  Bytes room(300, 0xAA);  // larger than any answer, and full of something else
  for (const auto& c : cases) {
    const size_t sentBefore = transport->sent.size();
    if (!c.response.empty()) answer(c.response);
    const Reply r = run(client->Read(c.function, 4, c.quantity, room));
    // Names the row in the failure messages that follow; rows that expect success have no text, so
    // the function code stands in.
    SCOPED_TRACE(c.text.empty() ? "function " + std::to_string(c.function) : c.text);
    EXPECT_TRUE(r.value.empty());
    if (c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->text();
      // Compares size as well as content: leftover 0xAA bytes after the data would fail here.
      EXPECT_EQ(room, c.data);
      // The request is spelled out with address 4 and the quantity high byte first, so nine coils
      // end in 0, 9.
      EXPECT_EQ(transport->sent.back(), withCrc({1, c.function, 0, 4, static_cast<uint8_t>(c.quantity >> 8),
                                                 static_cast<uint8_t>(c.quantity & 0xFF)}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->text(), c.text);
    }
    // A refusal sends nothing, while an answer that fails its check was still preceded by one
    // request.
    EXPECT_EQ(transport->sent.size(), sentBefore + (c.response.empty() ? 0 : 1));
  }
}

}  // namespace
}  // namespace modbus
