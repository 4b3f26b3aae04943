// The unit simulator itself: register map, login, fleet.
#include <gmock/gmock.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "fleet.h"
#include "link_fixture.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;

// The last two address cases mark the edge: two values from 65535 would need a register 65536,
// while two from 65534 end exactly at 65535.
TEST(RegisterMapJson, BadDocumentsAreRefusedWithAReason) {
  EXPECT_FALSE(unitsim::RegisterMap::fromJson("[]"));
  EXPECT_FALSE(unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"x": [1]}}})"));
  EXPECT_FALSE(unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"65535": [1, 2]}}})"));
  EXPECT_FALSE(unitsim::RegisterMap::fromJson(R"({"300": {}})"));
  EXPECT_FALSE(unitsim::RegisterMap::fromJson("{"));
  EXPECT_TRUE(unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"65534": [1, 2]}}})"));
}

// Requests go in without a CRC and answers come out without station or CRC. An unknown station
// yields an empty result, which is different from an exception answer.
TEST(RegisterMapAnswers, UnknownStationIsSilentAndBadRequestsGetExceptions) {
  auto map = unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"0": [7]}}})");
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->answer({2, 3, 0, 0, 0, 1}));
  EXPECT_EQ(*map->answer({1, 3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 7}));
  // A single read may ask for at most 125 registers, so 126 gets code 3.
  EXPECT_EQ(*map->answer({1, 3, 0, 0, 0, 126}), (Bytes{0x83, 3}));
  // The reply's function byte is the request's plus 0x80: 66 is 0x42 and becomes 0xC2.
  EXPECT_EQ(*map->answer({1, 66, 0, 9, 0, 16}), (Bytes{0xC2, 2}));
  EXPECT_EQ(*map->answer({1, 24, 0, 0}), (Bytes{0x98, 1}));
  // Function 5 accepts only 0x0000 or 0xFF00 as its value, so 0x1234 is refused with code 3.
  EXPECT_EQ(*map->answer({1, 5, 0, 1, 0x12, 0x34}), (Bytes{0x85, 3}));
}

// Index 7 through {:04} becomes 0007. A pattern without a placeholder is returned unchanged, and a
// bad format specification gives an empty result, not an exception.
TEST(PhonePattern, FillsTheIndex) {
  EXPECT_EQ(*unitsim::phoneFor("1380000{:04}", 7), "13800000007");
  EXPECT_EQ(*unitsim::phoneFor("unit-a", 7), "unit-a");
  EXPECT_FALSE(unitsim::phoneFor("{:q}", 1));
}

class SimLink : public LinkTest {};

TEST_F(SimLink, PhoneIsSentByteForByteAndFramesAreLogged) {
  std::FILE* logFile = std::tmpfile();
  unitsim::UnitOptions o;
  o.port = port();
  // The explicit length keeps the NUL and the x after it; built from the bare literal, the string
  // would end at the NUL.
  o.phone = std::string("1390\r\n\0x", 8);
  // Station 1 has no registers but is known, so the read is still answered and Send succeeds.
  o.registers = *unitsim::RegisterMap::fromJson(R"({"1": {}})");
  o.log = std::make_shared<unitsim::FrameLog>(logFile);
  auto unit = std::make_shared<unitsim::Unit>(asio::make_strand(io_), o);
  unit->start();
  std::string phone;
  auto conn = acceptUnit(&phone);
  EXPECT_EQ(phone, o.phone);
  auto h = handler(conn, 1, 2s);
  ASSERT_TRUE(modbus::waitFor(conn, h->Send(withCrc({1, 3, 0, 0, 0, 1}))));
  unit->stop();
  std::fflush(logFile);
  // The same stream was written to, so it must be flushed and repositioned before it is read.
  std::rewind(logFile);
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, logFile);
  std::fclose(logFile);
  const std::string line(buf, n);
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:.]+ 1390.*"));
  EXPECT_THAT(line, ::testing::EndsWith(o.phone + " rx 01 03 00 00 00 01 84 0a\n"));
}

TEST_F(SimLink, FleetHoldsManyUnitsFromOneProcess) {
  unitsim::FleetOptions fo;
  fo.port = port();
  fo.phonePattern = "1380000{:04}";
  fo.units = 300;
  fo.threads = 2;
  fo.registers = *unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"0": [42]}}})");
  unitsim::Fleet fleet(fo);
  ASSERT_TRUE(fleet.start());
  std::set<std::string> phones;
  std::vector<std::shared_ptr<modbus::UnitConnection>> conns;
  for (int i = 0; i < 300; ++i) {
    std::string phone;
    conns.push_back(acceptUnit(&phone));
    // A phone used twice would leave the set smaller than 300.
    phones.insert(phone);
  }
  EXPECT_EQ(phones.size(), 300u);
  EXPECT_TRUE(phones.count("13800000299"));
  for (auto& c : {conns.front(), conns.back()}) {
    auto h = handler(c, 1, 2s);
    auto r = modbus::waitFor(c, h->Send(withCrc({1, 3, 0, 0, 0, 1})));
    ASSERT_TRUE(r);
    // The answer is station, function, byte count, high byte, low byte, so index 4 is the low byte
    // of register 0.
    EXPECT_EQ((*r)[4], 42);
  }
  fleet.stop();
}

}  // namespace
}  // namespace linktest
