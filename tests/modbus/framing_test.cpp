/*
 * Checks frame building and parsing on hand-made bytes, with no connection involved. The checksum
 * is compared with a second implementation kept here, because the packager tests then rely on
 * crcModbus to make valid frames. Those tests take frames through encoding, the length and station
 * check, and decoding. The rest cover the reply length predicted from a request and the wording of
 * exception errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "modbus/crc.h"
#include "modbus/rtu.h"

namespace modbus {
namespace {

// Works bit by bit, lowest bit first, applying 0xA001 whenever a 1 is shifted out. It needs no
// table, so it can confirm crcModbus independently; empty input gives 0xFFFF.
uint16_t bitwiseCrc(ByteView data) {
  uint16_t c = 0xFFFF;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
  }
  return c;
}

TEST(Crc, KnownValuesAndEveryByteAgreeWithTheBitwiseForm) {
  const std::string check = "123456789";
  EXPECT_EQ(crcModbus(ByteView(reinterpret_cast<const uint8_t*>(check.data()), check.size())), 0x4B37);

  Bytes req{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  const uint16_t c = crcModbus(req);
  EXPECT_EQ(c & 0xFF, 0xC5);
  EXPECT_EQ(c >> 8, 0xCD);

  // Every table entry is reached by some single byte after some state.
  for (int hi = 0; hi < 256; hi += 15)
    for (int b = 0; b < 256; ++b) {
      // The first byte only varies the state: 0, 15, ... 255 give 18 of them, and from each one
      // the 256 second bytes reach all 256 index values.
      Bytes two{static_cast<uint8_t>(hi), static_cast<uint8_t>(b)};
      ASSERT_EQ(crcModbus(two), bitwiseCrc(two)) << hi << " " << b;
    }
}

TEST(RtuPackager, EncodeWritesAddressFunctionDataAndCrcLowByteFirst) {
  rtuPackager p;
  p.SlaveId = 1;
  auto adu = p.Encode({3, {0x00, 0x00, 0x00, 0x0A}});
  ASSERT_TRUE(adu);
  EXPECT_EQ(*adu, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(RtuPackager, EncodeRefusesFramesOver256Bytes) {
  rtuPackager p;
  // Address, function and two CRC bytes add 4, so 252 data bytes just fit in 256 and 253 make the
  // refused 257.
  auto ok = p.Encode({16, Bytes(252, 0)});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 256u);
  auto bad = p.Encode({16, Bytes(253, 0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "modbus: length of data '257' must not be bigger than '256'");
}

// The short reply names the right station and the wrong-station reply has a valid CRC, so each
// fails for one reason. The last reply's CRC does not match its bytes and still passes: Verify
// leaves the checksum to Decode.
TEST(RtuPackager, VerifyChecksLengthThenStation) {
  rtuPackager p;
  Bytes req{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
  auto shortResp = p.Verify(req, Bytes{0x01, 0x03, 0x02});
  ASSERT_FALSE(shortResp);
  EXPECT_EQ(shortResp.error().text(), "modbus: response length '3' does not meet minimum '4'");

  Bytes other{0x02, 0x03, 0x02, 0x00, 0x07};
  auto crcOk = Bytes(other);
  uint16_t c = crcModbus(crcOk);
  crcOk.push_back(c & 0xFF);
  crcOk.push_back(c >> 8);
  auto wrong = p.Verify(req, crcOk);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "modbus: response slave id '2' does not match request '1'");
  EXPECT_TRUE(p.Verify(req, Bytes{0x01, 0x03, 0x00, 0x00}));
}

// Data starts after the function code and ends before the CRC, so the byte count 0x02 stays in it.
TEST(RtuPackager, DecodeChecksCrcAndCutsTheDataUnit) {
  rtuPackager p;
  Bytes frame{0x01, 0x03, 0x02, 0x12, 0x34};
  const uint16_t c = crcModbus(frame);
  frame.push_back(c & 0xFF);
  frame.push_back(c >> 8);
  auto pdu = p.Decode(frame);
  ASSERT_TRUE(pdu);
  EXPECT_EQ(pdu->FunctionCode, 3);
  EXPECT_EQ(Bytes(pdu->Data.begin(), pdu->Data.end()), (Bytes{0x02, 0x12, 0x34}));

  Bytes swapped = frame;
  std::swap(swapped[5], swapped[6]);
  auto bad = p.Decode(swapped);
  ASSERT_FALSE(bad);
  const uint16_t received = static_cast<uint16_t>(swapped[5] | swapped[6] << 8);
  EXPECT_EQ(bad.error().text(), "modbus: response crc '" + std::to_string(received) + "' does not match expected '" +
                                    std::to_string(c) + "'");

  Bytes four{0x01, 0x03};
  const uint16_t c4 = crcModbus(four);
  four.push_back(c4 & 0xFF);
  four.push_back(c4 >> 8);
  auto empty = p.Decode(four);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());

  EXPECT_FALSE(p.Decode(Bytes{0x01, 0x03}));  // never reads out of bounds
}

TEST(ResponseLength, ByFunctionCode) {
  struct Case {
    uint8_t fc;
    uint16_t count;
    size_t want;
  } cases[] = {
      {1, 9, 7}, {1, 8, 6},   {1, 0, 5},  {2, 16, 7},  {3, 10, 25}, {4, 125, 255}, {23, 2, 9}, {5, 0, 8},
      {6, 7, 8}, {15, 20, 8}, {16, 3, 8}, {22, 0, 10}, {24, 0, 4},  {66, 16, 37},  {7, 0, 4},  {0x83, 1, 4},
  };
  for (const auto& c : cases) {
    // The count is in bytes 4 and 5, high byte first. Read replies have 5 fixed bytes: 9 coils
    // round up to 2 data bytes, making 7, and 10 registers make 5 + 20 = 25. Codes 5, 6, 15 and 16
    // give 8 whatever the count.
    Bytes req{1, c.fc, 0, 0, static_cast<uint8_t>(c.count >> 8), static_cast<uint8_t>(c.count), 0, 0};
    EXPECT_EQ(calculateResponseLength(req), c.want) << int(c.fc) << "/" << c.count;
  }
}

TEST(ModbusErrorText, NamesEveryKnownCodeAndUnknownForTheRest) {
  // The function is printed with its high bit kept, so 0x83 reads 131; a reply with no exception
  // byte counts as code 0.
  EXPECT_EQ(responseError({0x83, {0x02}}).Error(), "modbus: exception '2' (illegal data address), function '131'");
  EXPECT_EQ(responseError({0x81, {}}).Error(), "modbus: exception '0' (unknown), function '129'");
  const char* names[] = {"unknown",
                         "illegal function",
                         "illegal data address",
                         "illegal data value",
                         "server device failure",
                         "acknowledge",
                         "server device busy",
                         "unknown",
                         "memory parity error",
                         "unknown",
                         "gateway path unavailable",
                         "gateway target device failed to respond",
                         "unknown"};
  for (int code = 0; code <= 12; ++code) EXPECT_STREQ(exceptionName(static_cast<uint8_t>(code)), names[code]);
  EXPECT_STREQ(exceptionName(255), "unknown");
}

}  // namespace
}  // namespace modbus
