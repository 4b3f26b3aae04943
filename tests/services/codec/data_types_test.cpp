#include "services/codec/data_types.h"

#include <gtest/gtest.h>

#include "services/codec/decode.h"
#include "services/codec/encode.h"

namespace services {
namespace {

// What a write puts into the registers, a read of the same registers gives
// back, for every type whose value fills its room (8-in-16 types write the
// value into the low byte but read the high one).
TEST(DataTypes, ReadGivesBackWhatAWriteWrote) {
  const entity::Any values[] = {entity::Any(std::string("-2")), entity::Any(std::string("100")),
                                entity::Any(std::string("1.5"))};
  for (const auto& type : dataTypes()) {
    const bool numeric = type.family == Family::Int || type.family == Family::Uint || type.family == Family::Float;
    if (!type.readable || !numeric || type.bits != type.slotBits) continue;
    for (const auto& value : values) {
      auto bytes = writeTypeConvertFromString(std::string(type.name), value);
      if (!bytes) continue;  // not a value of this type ("1.5" as an integer, "-2" unsigned)
      auto read = buf2TypeValue(std::string(type.name), type.slotBits, *bytes);
      ASSERT_TRUE(read) << type.name << " " << read.error().text();
      const entity::Any* one = read->get<entity::List>() ? &read->get<entity::List>()->front() : &*read;
      EXPECT_EQ(entity::formatV(*one), entity::formatV(value)) << type.name;
    }
  }
}

// The write path knows every name; the read path refuses the ones the table
// marks as not readable, with the read path's own text.
TEST(DataTypes, ReadAndWriteAcceptTheirOwnNames) {
  for (const auto& type : dataTypes()) {
    const std::string name(type.name);
    EXPECT_EQ(findDecoder(name) != nullptr, type.readable) << name;
    auto written = writeTypeConvertFromString(name, entity::Any(std::string("0")));
    if (!written) {
      EXPECT_EQ(written.error().text().find("无相应类型"), std::string::npos) << name;
    }
  }
  EXPECT_EQ(buf2TypeValue("DoubleBE-", 64, std::vector<uint8_t>(8)).error().text(), "无相应返回类型");
  EXPECT_EQ(writeTypeConvertFromString("doublebe", entity::Any(1.0)).error().text(),
            "writeTypeConvertFromString无相应类型:doublebe");
}

}  // namespace
}  // namespace services
