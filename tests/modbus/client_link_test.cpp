// The client functions against the unit simulator over loopback TCP.
#include <gmock/gmock.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>

#include "link_fixture.h"
#include "unit.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;
using modbus::Reply;
using modbus::waitFor;

const char* mapJson = R"({
  "1": {"holding": {"0": [4660, 22136, 1, 2, 3, 4, 5, 6, 7, 8]},
        "input": {"10": [100, 200]},
        "coils": {"3": [1, 0, 1]},
        "discrete": {"0": [0, 1, 1]},
        "oil": {"0": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32]}},
  "2": {"holding": {"0": [2002, 2002, 2002, 2002, 2002, 2002, 2002, 2002, 2002, 2002]}}
})";

class ClientLink : public LinkTest {
 protected:
  void SetUp() override {
    auto map = unitsim::RegisterMap::fromJson(mapJson);
    ASSERT_TRUE(map) << map.error().text();
    unitsim::UnitOptions o;
    o.port = port();
    o.phone = "13900000002";
    o.registers = *map;
    unit = std::make_shared<unitsim::Unit>(asio::make_strand(io_), o);
    unit->start();
    conn = acceptUnit(&phone);
  }
  void TearDown() override { unit->stop(); }
  std::unique_ptr<modbus::Client> client(uint8_t slave, std::chrono::milliseconds timeout = 2s,
                                         std::shared_ptr<modbus::TraceLogger> trace = nullptr) {
    auto h = handler(conn, slave, timeout);
    h->Logger = trace;
    return modbus::NewClient(h);
  }
  std::shared_ptr<unitsim::Unit> unit;
  std::shared_ptr<modbus::UnitConnection> conn;
  std::string phone;
};

TEST_F(ClientLink, ReadsEveryAreaAndWritesStick) {
  EXPECT_EQ(phone, "13900000002");
  auto c = client(1);
  auto hr = waitFor(conn, c->ReadHoldingRegisters(0, 2));
  ASSERT_TRUE(hr.ok()) << hr.error->text();
  EXPECT_EQ(hr.value, (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(waitFor(conn, c->ReadInputRegisters(10, 2)).value, (Bytes{0, 100, 0, 200}));
  EXPECT_EQ(waitFor(conn, c->ReadCoils(3, 3)).value, (Bytes{0x05}));
  EXPECT_EQ(waitFor(conn, c->ReadDiscreteInputs(0, 3)).value, (Bytes{0x06}));

  EXPECT_EQ(waitFor(conn, c->WriteSingleRegister(20, 0xBEEF)).value, (Bytes{0xBE, 0xEF}));
  EXPECT_EQ(waitFor(conn, c->WriteMultipleRegisters(21, 2, {0, 1, 0, 2})).value, (Bytes{0, 2}));
  EXPECT_TRUE(waitFor(conn, c->WriteSingleCoil(4, 0xFF00)).ok());
  EXPECT_TRUE(waitFor(conn, c->WriteMultipleCoils(8, 2, {0x03})).ok());
  EXPECT_TRUE(waitFor(conn, c->MaskWriteRegister(20, 0x00FF, 0x1200)).ok());
  EXPECT_EQ(waitFor(conn, c->ReadHoldingRegisters(20, 3)).value, (Bytes{0x12, 0xEF, 0, 1, 0, 2}));
  EXPECT_EQ(waitFor(conn, c->ReadCoils(3, 7)).value, (Bytes{0b1100111}));
  EXPECT_EQ(waitFor(conn, c->ReadWriteMultipleRegisters(0, 1, 30, 1, {0, 7})).value, (Bytes{0x12, 0x34}));
  EXPECT_EQ(unit->registers().find(1)->holding.at(30), 7);
}

// The replies a caller keeps hold their own data: each answer is read into
// a room that a later exchange reuses (the same thread's recycled coroutine
// frames). The reads run on a strand of their own, so every exchange also
// hops onto the connection's strand and back.
TEST_F(ClientLink, KeptRepliesStayIntactThroughLaterExchanges) {
  auto one = client(1);
  auto two = client(2);
  auto reads = [&]() -> asio::awaitable<std::vector<Reply>> {
    std::vector<Reply> kept;
    for (uint16_t address = 0; address < 4; ++address) {
      Reply first = co_await one->ReadHoldingRegisters(address, 2);
      kept.push_back(std::move(first));
      Reply second = co_await two->ReadHoldingRegisters(address, 1);
      kept.push_back(std::move(second));
    }
    co_return kept;
  };
  auto done = asio::co_spawn(asio::make_strand(io_), reads(), asio::use_future);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const std::vector<Reply> kept = done.get();
  const unitsim::RegisterMap registers = unit->registers();
  const auto& holding1 = registers.find(1)->holding;
  const auto& holding2 = registers.find(2)->holding;
  auto be = [](uint16_t v) { return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; };
  ASSERT_EQ(kept.size(), 8u);
  for (uint16_t address = 0; address < 4; ++address) {
    const Reply& first = kept[2 * address];
    const Reply& second = kept[2 * address + 1];
    ASSERT_TRUE(first.ok() && second.ok()) << address;
    Bytes want = be(holding1.at(address));
    const Bytes next = be(holding1.at(address + 1));
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(first.value, want) << address;
    EXPECT_EQ(second.value, be(holding2.at(address))) << address;
  }
}

TEST_F(ClientLink, OilRecordReadSendsFunction66AndReturns32Bytes) {
  TraceCapture trace;
  auto c = client(1, 2s, trace.logger);
  auto r = waitFor(conn, c->ReadOilRecord(0, 16));
  ASSERT_TRUE(r.ok()) << r.error->text();
  ASSERT_EQ(r.value.size(), 32u);
  EXPECT_EQ(r.value.front(), 1);
  EXPECT_EQ(r.value.back(), 32);
  const Bytes req = withCrc({0x01, 0x42, 0x00, 0x00, 0x00, 0x10});
  char expect[64];
  std::snprintf(expect, sizeof expect, "modbus: sending 01 42 00 00 00 10 %02x %02x\n", req[6], req[7]);
  EXPECT_THAT(trace.text(), ::testing::HasSubstr(expect));
}

TEST_F(ClientLink, FaultsBecomeTheirErrorsAndTheNextExchangeIsClean) {
  auto c = client(1, 300ms);
  using K = unitsim::Fault::Kind;
  struct Case {
    K kind;
    std::string text;  // prefix
  } cases[] = {
      {K::Exception, "modbus: exception '4' (server device failure), function '131'"},
      {K::BadCrc, "modbus: response crc '"},
      {K::WrongStation, "modbus: response slave id '2' does not match request '1'"},
      {K::Extra, "modbus: response crc '"},
      {K::Silent, "read tcp "},
  };
  for (auto& cs : cases) {
    unitsim::Fault f;
    f.kind = cs.kind;
    unit->injectNext(f);
    auto bad = waitFor(conn, c->ReadHoldingRegisters(0, 2));
    ASSERT_FALSE(bad.ok()) << cs.text;
    EXPECT_THAT(bad.error->text(), ::testing::StartsWith(cs.text));
    auto good = waitFor(conn, c->ReadHoldingRegisters(1, 1));
    ASSERT_TRUE(good.ok()) << cs.text << ": " << good.error->text();
    EXPECT_EQ(good.value, (Bytes{0x56, 0x78}));
  }
  unitsim::Fault split;
  split.kind = K::Split;
  split.splitAt = 3;
  unit->injectNext(split);
  EXPECT_TRUE(waitFor(conn, c->ReadHoldingRegisters(0, 10)).ok());
}

// The unit answers the timed-out request late, right before the next one's
// answer; neither that request nor any later one gets a stale answer once
// the late bytes have arrived.
TEST_F(ClientLink, LateAnswersDoNotShiftLaterExchanges) {
  auto c = client(1, 200ms);
  unitsim::Fault late;
  late.kind = unitsim::Fault::Kind::Late;
  late.delay = 350ms;
  unit->injectNext(late);
  EXPECT_FALSE(waitFor(conn, c->ReadHoldingRegisters(0, 1)).ok());
  std::this_thread::sleep_for(300ms);  // the late answer is now waiting
  for (uint16_t addr = 1; addr < 6; ++addr) {
    auto r = waitFor(conn, c->ReadHoldingRegisters(addr, 1));
    ASSERT_TRUE(r.ok()) << r.error->text();
    const uint16_t v = static_cast<uint16_t>(r.value[0] << 8 | r.value[1]);
    EXPECT_EQ(v, unit->registers().find(1)->holding.at(addr)) << addr;
  }
}

// A late or repeated answer on a slow link is never taken for the answer of
// the next block: each case spoils the first exchanges of a run of reads of
// one station (same function, same answer length, a value of its own per
// block), with a short exchange time-out and the default quiet guard.
TEST_F(ClientLink, LateAndRepeatedAnswersNeverLandOnAnotherBlock) {
  using K = unitsim::Fault::Kind;
  constexpr auto timeout = 1s;
  struct Case {
    const char* name;
    K kind;
    std::chrono::milliseconds late;  // K::Late: the answer's delay
    std::chrono::milliseconds gap;   // K::BadCrcRepeat: the intact copy's delay
    int spoiled;                     // blocks spoiled, from the first
  } cases[] = {
      {"answer 0.1 s after the time-out", K::Late, timeout + 100ms, {}, 1},
      {"answer 0.3 s after the time-out", K::Late, timeout + 300ms, {}, 1},
      {"every answer 0.3 s after the time-out", K::Late, timeout + 300ms, {}, 3},
      {"garbled, then intact 0.2 s later", K::BadCrcRepeat, {}, 200ms, 1},
      {"garbled, then intact 0.3 s later", K::BadCrcRepeat, {}, 300ms, 1},
  };
  const unitsim::RegisterMap registers = unit->registers();
  const auto& holding = registers.find(1)->holding;
  for (const Case& cs : cases) {
    auto c = client(1, timeout);
    for (int i = 0; i < cs.spoiled; ++i) {
      unitsim::Fault f;
      f.kind = cs.kind;
      f.delay = cs.late;
      f.gap = cs.gap;
      unit->injectNext(f);
      if (cs.kind == K::BadCrcRepeat) {
        // The next block's answer takes longer than the repetition.
        unitsim::Fault slow;
        slow.kind = K::Late;
        slow.delay = cs.gap + 200ms;
        unit->injectNext(slow);
      }
    }
    for (uint16_t address = 2; address < 6; ++address) {
      auto r = waitFor(conn, c->ReadHoldingRegisters(address, 1));
      const int block = address - 2;
      if (block < cs.spoiled) {
        EXPECT_FALSE(r.ok()) << cs.name << ": block " << block << " took a value";
        continue;
      }
      ASSERT_TRUE(r.ok()) << cs.name << ": block " << block << ": " << r.error->text();
      EXPECT_EQ(r.value, (Bytes{0, static_cast<uint8_t>(holding.at(address))})) << cs.name << ": block " << block;
    }
  }
}

// A write answered with a wrong echo and then, a moment later, the right
// one: the right echo is not taken for the next write's answer.
TEST_F(ClientLink, AWrongEchoRepeatedRightIsNotTakenForTheNextWrite) {
  auto c = client(1);
  unitsim::Fault echo;
  echo.kind = unitsim::Fault::Kind::BadEchoRepeat;
  echo.gap = 250ms;
  unit->injectNext(echo);
  unitsim::Fault slow;
  slow.kind = unitsim::Fault::Kind::Late;
  slow.delay = 400ms;
  unit->injectNext(slow);
  auto first = waitFor(conn, c->WriteSingleRegister(20, 0x0101));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error->text(), "modbus: response value '256' does not match request '257'");
  auto second = waitFor(conn, c->WriteSingleRegister(21, 0x0202));
  ASSERT_TRUE(second.ok()) << second.error->text();
  EXPECT_EQ(second.value, (Bytes{0x02, 0x02}));
  EXPECT_EQ(waitFor(conn, c->ReadHoldingRegisters(20, 2)).value, (Bytes{0x01, 0x01, 0x02, 0x02}));
}

}  // namespace
}  // namespace linktest
