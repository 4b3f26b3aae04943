/*
 * Turns raw register bytes into typed values and checks the outcome, giving buf2TypeValue a type
 * name, a size in bits and the bytes, then comparing the whole value or the error text. The
 * word-swapping helpers, the length rounding and the packed-decimal reader are also called on
 * their own. The last test takes the readable types from dataTypes(), looks up a decoder for each,
 * and requires decodeWith and decodeFirstWith to agree on identical bytes. No test depends on
 * state left by another.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/codec/data_types.h"
#include "services/codec/decode.h"

namespace services {
namespace {

using Bytes = std::vector<uint8_t>;

// The size in bits sets how many elements come back: Int16BE at 16 bits ignores a third byte, and
// at 0 bits gives an empty list. Integers up to 32 bits and floating-point types give a list even
// for one element, while 64-bit integers, Boolean, BCD, HEX and String give a bare value. A
// trailing "-" exchanges 16-bit words before the byte order applies: FloatBE- turns 00 00 41 20
// into 41 20 00 00, which is 10.0. BCD joins its half bytes as decimal text, so 0x1A becomes "1"
// and "10", giving 110.
TEST(Buf2TypeValue, EveryTypeFamilyAndByteOrder) {
  struct Case {
    std::string type;
    // Kept apart from data.size(), so a row can supply more bytes than the size asks for.
    int bitNum;
    Bytes data;
    entity::Any want;
  } cases[] = {
      {"Int16BE", 16, {0x12, 0x34}, entity::List{int16_t{4660}}},
      {"Int16LE", 16, {0x12, 0x34}, entity::List{int16_t{13330}}},
      {"Int16BE", 16, {0xFF, 0xFE}, entity::List{int16_t{-2}}},
      {"UInt16BE", 32, {0xFF, 0xFE, 0x00, 0x01}, entity::List{uint16_t{65534}, uint16_t{1}}},
      {"UInt16LE", 16, {0xFF, 0x00}, entity::List{uint16_t{255}}},
      {"UInt8", 16, {0x12, 0x34}, entity::List{uint8_t{18}, uint8_t{52}}},
      {"Int8", 16, {0xFF, 0x01}, entity::List{int8_t{-1}, int8_t{1}}},
      {"Int8-16LE", 16, {0x12, 0x34}, entity::List{int8_t{18}}},
      {"Int8-16BE", 32, {0x80, 0x34, 0x01, 0x00}, entity::List{int8_t{-128}, int8_t{0x34}}},
      {"UInt8-16BE", 16, {0xF0, 0x34}, entity::List{uint8_t{0xF0}}},
      {"UInt8-16LE", 16, {0xF0, 0x34}, entity::List{uint8_t{0xF0}}},
      {"Int32BE", 32, {0x00, 0x00, 0x41, 0x20}, entity::List{int32_t{16672}}},
      {"Int32LE", 32, {0x01, 0x00, 0x00, 0x80}, entity::List{int32_t(0x80000001u)}},
      {"UInt32BE", 32, {0xFF, 0xFF, 0xFF, 0xFF}, entity::List{uint32_t{0xFFFFFFFF}}},
      {"UInt32LE", 32, {0x01, 0x02, 0x03, 0x04}, entity::List{uint32_t{0x04030201}}},
      {"FloatBE", 32, {0x41, 0x20, 0x00, 0x00}, entity::List{10.0f}},
      {"FloatLE", 32, {0x00, 0x00, 0x20, 0x41}, entity::List{10.0f}},
      {"FloatBE-", 32, {0x00, 0x00, 0x41, 0x20}, entity::List{10.0f}},
      {"FloatLE-", 32, {0x20, 0x41, 0x00, 0x00}, entity::List{10.0f}},
      {"Int32BE-", 32, {0x00, 0x01, 0x00, 0x00}, entity::List{int32_t{1}}},
      {"Int32LE-", 32, {0x00, 0x00, 0x01, 0x00}, entity::List{int32_t{1}}},
      {"UInt32BE-", 64, {0, 1, 0, 0, 0, 2, 0, 0}, entity::List{uint32_t{1}, uint32_t{2}}},
      {"UInt32LE-", 32, {0x02, 0x01, 0x04, 0x03}, entity::List{uint32_t{0x01020304}}},
      {"DoubleBE", 64, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, entity::List{1.0}},
      {"DoubleLE", 64, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, entity::List{1.0}},
      {"Int64BE", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, int64_t{-2}},
      {"Int64LE", 64, {2, 0, 0, 0, 0, 0, 0, 0}, int64_t{2}},
      {"UInt64BE", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, uint64_t{UINT64_MAX}},
      {"UInt64LE", 64, {1, 0, 0, 0, 0, 0, 0, 0x80}, uint64_t{0x8000000000000001ull}},
      {"Int64BE-", 64, {0, 1, 0, 0, 0, 0, 0, 0}, int64_t{1}},
      {"Int64LE-", 64, {0, 0, 0, 0, 0, 0, 1, 0}, int64_t{1}},
      {"UInt64BE-", 64, {0x07, 0x08, 0x05, 0x06, 0x03, 0x04, 0x01, 0x02}, uint64_t{0x0102030405060708ull}},
      {"UInt64LE-", 64, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}, uint64_t{0x0102030405060708ull}},
      {"Boolean", 16, {0x00, 0x01}, int64_t{0}},
      {"Boolean", 16, {0x01, 0x00}, int64_t{1}},
      {"Boolean", 8, {0x01}, int64_t{1}},
      {"BCD", 16, {0x12, 0x34}, int64_t{1234}},
      {"BCD", 8, {0x1A}, int64_t{110}},
      {"BCD", 16, {0x00, 0x07}, int64_t{7}},
      {"HEX", 16, {0x12, 0x34}, std::string("1234")},
      {"HEX", 16, {0xAB, 0x0C}, std::string("ab0c")},
      {"String", 16, {0x41, 0x00}, std::string("A\0", 2)},
      {"Int16BE", 16, {0x12, 0x34, 0x56}, entity::List{int16_t{4660}}},  // surplus ignored
      {"Int16BE", 0, {}, entity::List{}},
  };
  for (const auto& c : cases) {
    auto got = buf2TypeValue(c.type, c.bitNum, c.data);
    // Stops the test at the first refused row, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.type << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.type << " gave " << entity::formatV(*got);
  }
}

// "EOF" means nothing was left to read, "unexpected EOF" that some bytes were there but too few.
// FloatBE at 48 bits rounds up to two floats, needs eight bytes and has six. Swapped types can
// fail earlier, with the text of the swap itself. Type names are matched with case, so "int16be"
// is unknown.
TEST(Buf2TypeValue, FailureTexts) {
  struct Case {
    std::string type;
    int bitNum;
    Bytes data;
    std::string text;
  } cases[] = {
      {"Int32BE", 16, {0x00, 0x01}, "unexpected EOF"},
      {"FloatBE", 48, {1, 2, 3, 4, 5, 6}, "unexpected EOF"},
      {"Int16BE", 16, {}, "EOF"},
      {"Int64BE", 64, {1, 2, 3}, "unexpected EOF"},
      {"UInt64LE", 64, {}, "EOF"},
      {"Int64BE-", 32, {0, 1, 0, 2}, "byteSwap64,buffer为空"},
      {"Int32BE-", 32, {}, "byteSwap,buffer为空"},
      {"FloatLE-", 32, {0, 1}, "EOF"},  // the swap drops a part word
      {"Boolean", 16, {0x01}, "unexpected EOF"},
      {"BCD", 0, {}, "bytes转BCD(8421码)转十进制数,字节数组为空"},
      {"BCD",
       80,
       {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"int16be", 16, {0, 1}, "无相应返回类型"},
      {"DoubleBE-", 64, {0, 0, 0, 0, 0, 0, 0, 0}, "无相应返回类型"},
      {"", 16, {0, 1}, "无相应返回类型"},
  };
  for (const auto& c : cases) {
    auto got = buf2TypeValue(c.type, c.bitNum, c.data);
    ASSERT_FALSE(got) << c.type;
    EXPECT_EQ(got.error().text(), c.text) << c.type;
  }
}

// A negative size asks for no elements, so the list is empty even though the data holds a full
// Int16BE. Boolean gives a bare value and has no empty form, so it has to fail instead.
TEST(Buf2TypeValue, NegativeSizesGiveAnEmptyListNotACrash) {
  auto got = buf2TypeValue("Int16BE", -16, Bytes{1, 2});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, entity::Any(entity::List{}));
  EXPECT_FALSE(buf2TypeValue("Boolean", -8, Bytes{1}));
}

TEST(ByteSwaps, WordOrder) {
  // Words trade places inside each group of four bytes, the bytes within a word stay in order, and
  // the ninth byte, which fills no group, is dropped.
  EXPECT_EQ(*byteSwap(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
  // All four words are reversed, again without touching the order inside a word. Unlike byteSwap,
  // the 64-bit form refuses a ninth byte instead of dropping it.
  EXPECT_EQ(*byteSwap64(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{7, 8, 5, 6, 3, 4, 1, 2}));
  EXPECT_FALSE(byteSwap64(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The division rounds up: 17 bits need two 16-bit elements, 16 bits need one.
  EXPECT_EQ(rsLen(17, 16), 2);
  EXPECT_EQ(rsLen(16, 16), 1);
  EXPECT_EQ(*byte2Bcd2Int(Bytes{0x00, 0x00, 0x01}), 1);
  EXPECT_EQ(*byte2Bcd2Int(Bytes{0x0F}), 15);
  // Ten bytes carry twenty digits, but the first is zero, so the number is exactly the largest
  // int64_t. Twenty nines are out of range in the failure table.
  EXPECT_EQ(*byte2Bcd2Int(Bytes{0x09, 0x22, 0x33, 0x72, 0x03, 0x68, 0x54, 0x77, 0x58, 0x07}),
            int64_t{9223372036854775807});
}

}  // namespace
}  // namespace services

namespace services {
namespace {

// The poll path decodes a list type to its first element only; it must give
// exactly the list's first element, and fail exactly where the list fails,
// for every readable type, size and length of data.
TEST(DecodeFirst, IsTheListsFirstElementAndFailsWhereTheListFails) {
  // Counts the inputs that decoded on both paths, so the final check fails if nearly everything
  // was refused and little was really compared.
  int compared = 0;
  for (const auto& type : dataTypes()) {
    if (!type.readable) continue;
    const Decoder* decoder = findDecoder(type.name);
    for (int bitNum : {-16, 0, 8, 16, 24, 32, 48, 64, 96}) {
      // Thirteen bytes is one more than the largest size, 96 bits, needs, so lengths run from
      // empty through partial to surplus.
      for (size_t n = 0; n <= 13; ++n) {
        std::vector<uint8_t> data(n);
        // The step of 37 makes the bytes differ from one another (0x81, 0xA6, 0xCB, 0xF0, 0x15 and
        // so on), so an element taken from the wrong place shows up.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x81 + 37 * i);
        const std::string where = fmt::format("{} bitNum {} {} bytes", type.name, bitNum, n);
        auto whole = decodeWith(decoder, bitNum, data);
        // Starts as true so that the bare-value and empty-list cases prove the call clears it.
        bool first = true;
        auto got = decodeFirstWith(decoder, bitNum, data, first);
        // Has to hold before either result is opened, since the code below reads the error or
        // value of both on the strength of one.
        ASSERT_EQ(whole.has_value(), got.has_value()) << where;
        if (!whole) {
          EXPECT_EQ(got.error().text(), whole.error().text()) << where;
          continue;
        }
        const auto* list = whole->get<entity::List>();
        // An empty list has no first element, so it is handled like a bare value: the short path
        // must return the whole result and report false.
        if (list && !list->empty()) {
          EXPECT_TRUE(first) << where;
          EXPECT_TRUE(*got == list->front())
              << where << ": " << entity::formatV(*got) << " against " << entity::formatV(list->front());
        } else {
          EXPECT_FALSE(first) << where;
          EXPECT_TRUE(*got == *whole) << where;
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace services
