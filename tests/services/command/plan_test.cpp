// Forming write blocks from a command: encoding, grouping by data type and
// area, the overlap check, and the refusals that keep a command from
// writing other addresses or fewer bytes than it asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/command/command.h"
#include "services/grouping/builder.h"

namespace {

using services::WriteBlock;

// Leaves Length and ValueBytes alone, because planWrites fills both from the type and value given
// here.
models::Op op(const std::string& area, const std::string& type, int64_t offset, entity::Any value) {
  models::Op o;
  o.Area = area;
  o.DataType = type;
  o.Offset = offset;
  o.Value = std::move(value);
  return o;
}

// The fixed id and name show up in the error text expected for a command without ops, so changing
// them breaks that test.
models::Command command(std::vector<models::Op> ops) {
  models::Command c;
  c.Id = "c1";
  c.Name = "n";
  c.Ops = std::move(ops);
  return c;
}

// Holds the four parts of a WriteBlock that the tests compare, so that whole lists of blocks can
// be checked with one equality.
struct BlockSeen {
  std::string area;
  // Signed, because a block may start at -1.
  int64_t start, quantity;
  models::Bytes data;
  bool operator==(const BlockSeen&) const = default;
};

// Keeps the blocks in the order planWrites returned them, which makes that order part of every
// comparison.
std::vector<BlockSeen> seen(const std::vector<WriteBlock>& blocks) {
  std::vector<BlockSeen> out;
  for (const auto& b : blocks) out.push_back({b.Area, b.Start, b.Quantity, b.Data});
  return out;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch readably, for
// example register@1x1[0 1 ].
void PrintTo(const BlockSeen& b, std::ostream* os) {
  *os << b.area << "@" << b.start << "x" << b.quantity << "[";
  // The cast prints numbers; a byte sent to the stream directly would appear as a character.
  for (auto v : b.data) *os << int(v) << " ";
  *os << "]";
}

struct PlanCase {
  // The default for the error lets accepted cases leave it out; a refused case passes an empty
  // block list and its text.
  PlanCase(const char* n, std::vector<models::Op> o, std::vector<BlockSeen> b, std::string e = "")
      : name(n), ops(std::move(o)), blocks(std::move(b)), error(std::move(e)) {}
  // Only the pointer is stored, so the text must outlive the case, as string literals do.
  const char* name;
  std::vector<models::Op> ops;
  std::vector<BlockSeen> blocks;  // expected, when `error` is empty
  std::string error;
};

class PlanWrites : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWrites, FormsBlocksOrRefusesTheCommandWhole) {
  const PlanCase& c = GetParam();
  // The parameter is const and planWrites writes into the ops it is given, so each run works on a
  // fresh command.
  models::Command cmd = command(c.ops);
  auto planned = services::planWrites(cmd);
  if (!c.error.empty()) {
    ASSERT_FALSE(planned) << c.name;
    EXPECT_EQ(planned.error().text(), c.error) << c.name;
    // A refused command has no blocks, so nothing below may dereference the result.
    return;
  }
  ASSERT_TRUE(planned) << c.name << ": " << planned.error().text();
  EXPECT_EQ(seen(*planned), c.blocks) << c.name;
}

// The area decides how bytes become a quantity: a register takes two bytes per item, while coils,
// and the unwritten "holding" area in the cases below, take one.
const std::string reg = "register";
const std::string coil = "coil";

// Within one area and data type, ops are taken by address and joined only when one starts exactly
// where the last ended. Int32BE at 1 covers 1 and 2, so another at 2 reaches past it and gets its
// own block; an op lying wholly inside the earlier one is refused. For registers the bytes must
// come out even: "abc" has three, which makes one register and a lost byte. Starts run from -1,
// and the end is checked too: Int32BE at 65535 would need address 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanWrites,
    ::testing::Values(
        PlanCase{"consecutive registers make one block",
                 {op(reg, "Int16BE", 1, 1.0), op(reg, "Int16BE", 2, 2.0), op(reg, "Int16BE", 3, 3.0)},
                 {{reg, 1, 3, {0, 1, 0, 2, 0, 3}}}},
        PlanCase{"document order does not matter, address order does",
                 {op(reg, "Int16BE", 3, 3.0), op(reg, "Int16BE", 1, 1.0), op(reg, "Int16BE", 2, 2.0)},
                 {{reg, 1, 3, {0, 1, 0, 2, 0, 3}}}},
        PlanCase{"a gap starts a new block",
                 {op(reg, "Int16BE", 1, 1.0), op(reg, "Int16BE", 3, 3.0)},
                 {{reg, 1, 1, {0, 1}}, {reg, 3, 1, {0, 3}}}},
        PlanCase{"different data types never share a block",
                 {op(reg, "Int16BE", 1, 1.0), op(reg, "Int32BE", 2, 2.0)},
                 {{reg, 1, 1, {0, 1}}, {reg, 2, 2, {0, 0, 0, 2}}}},
        PlanCase{"the same address in both areas: two blocks",
                 {op(reg, "Int16BE", 5, 1.0), op(coil, "Boolean", 5, true)},
                 {{reg, 5, 1, {0, 1}}, {coil, 5, 1, {1}}}},
        PlanCase{"a partial overlap starts a new block and both are written",
                 {op(reg, "Int32BE", 1, 1.0), op(reg, "Int32BE", 2, 2.0)},
                 {{reg, 1, 2, {0, 0, 0, 1}}, {reg, 2, 2, {0, 0, 0, 2}}}},
        PlanCase{
            "two ops at one address", {op(reg, "Int32BE", 1, 1.0), op(reg, "Int32BE", 1, 2.0)}, {}, "点表地址重合"},
        PlanCase{"an op inside a longer one",
                 {op(reg, "HEX", 1, std::string("00010002")), op(reg, "HEX", 2, std::string("0003"))},
                 {},
                 "点表地址重合"},
        PlanCase{"coils count one item per byte",
                 {op(coil, "Boolean", 5, true), op(coil, "Boolean", 6, false), op(coil, "Boolean", 7, true)},
                 {{coil, 5, 3, {1, 0, 1}}}},
        PlanCase{"a two-byte type covers two coils",
                 {op(coil, "Int16BE", 0, 1.0), op(coil, "Boolean", 2, true)},
                 {{coil, 0, 2, {0, 1}}, {coil, 2, 1, {1}}}},
        PlanCase{"an area that is not written still forms its block",
                 {op("holding", "Int16BE", 4, 7.0)},
                 {{"holding", 4, 2, {0, 7}}}},
        PlanCase{"a value that cannot be encoded refuses the whole command",
                 {op(reg, "Int16BE", 1, 1.0), op(reg, "Int16BE", 2, 70000.0)},
                 {},
                 "modbus:写入类型转换失败:70000到Int16BE"},
        PlanCase{"a one-byte value cannot fill a register",
                 {op(reg, "Boolean", 1, true)},
                 {},
                 "写入值字节数与寄存器数不符:开始地址:1,长度:0,值:[1]"},
        PlanCase{"an odd byte would be lost",
                 {op(reg, "String", 1, std::string("abc"))},
                 {},
                 "写入值字节数与寄存器数不符:开始地址:1,长度:1,值:[97 98 99]"},
        PlanCase{"an address past 16 bits would land elsewhere",
                 {op(reg, "Int16BE", 65536, 1.0)},
                 {},
                 "写入地址超出范围:开始地址:65536,长度:1"},
        PlanCase{"a block may not run past the last address",
                 {op(reg, "Int32BE", 65535, 1.0)},
                 {},
                 "写入地址超出范围:开始地址:65535,长度:2"},
        PlanCase{"the last address itself is fine", {op(reg, "Int16BE", 65535, 1.0)}, {{reg, 65535, 1, {0, 1}}}},
        PlanCase{"address 0 lowered by one", {op(reg, "Int16BE", -1, 1.0)}, {{reg, -1, 1, {0, 1}}}},
        PlanCase{
            "below that there is nothing", {op(reg, "Int16BE", -2, 1.0)}, {}, "写入地址超出范围:开始地址:-2,长度:1"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so every other character
      // becomes an underscore. Two case names that differ only in punctuation would end up the
      // same and clash.
      std::string n;
      // The cast matters because isalnum is undefined for negative values, which a plain char may
      // hold.
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// A command document as the platform sends it, its ops out of address
// order and of two areas: each op lands at its own address with its own
// data type's bytes, groups in the order their first op appears.
TEST(PlanWritesOfACommandDocument, OpsLandAtTheirAddressesWithTheirOwnEncoding) {
  models::Command cmd;
  // The ops for offsets 3 and 1 are deliberately reversed and separated by a coil, so both
  // grouping and sorting are needed to join them.
  ASSERT_TRUE(jsonb::decode(R"({"id":"c1","name":"write","ops":[
      {"area":"register","dataType":"Int32BE","offset":3,"Value":70000},
      {"area":"coil","dataType":"Boolean","offset":9,"Value":true,"single":true,"index":2},
      {"area":"register","dataType":"Int32BE","offset":1,"Value":-2,"param":"p"},
      {"area":"register","dataType":"Int16BE","offset":0,"Value":5},
      {"area":"coil","dataType":"Boolean","offset":8,"Value":false}]})",
                            cmd));
  auto planned = services::planWrites(cmd);
  ASSERT_TRUE(planned) << planned.error().text();
  // The Int32BE group comes first, holding -2 as ff ff ff fe at address 1 and 70000, which is
  // 0x00011170, at address 3: eight bytes, four registers. The Int16BE op at 0 touches address 1
  // but stays apart because its type differs.
  EXPECT_EQ(seen(*planned), (std::vector<BlockSeen>{{reg, 1, 4, {0xff, 0xff, 0xff, 0xfe, 0x00, 0x01, 0x11, 0x70}},
                                                    {coil, 8, 2, {0, 1}},
                                                    {reg, 0, 1, {0, 5}}}));
}

TEST(PlanWritesWorkingFields, EncodedBytesAndItemCountsReplaceWhatTheDocumentSaid) {
  models::Command cmd = command({op(reg, "Int32BE", 1, 1.0), op(coil, "Int16BE", 0, 258.0)});
  // Stale values that match neither result, so the checks below show they were replaced and not
  // kept or added to.
  cmd.Ops[0].Length = 9;
  cmd.Ops[0].ValueBytes = {9, 9};
  ASSERT_TRUE(services::planWrites(cmd));
  EXPECT_EQ(cmd.Ops[0].Length, 2);
  EXPECT_EQ(cmd.Ops[0].ValueBytes, (models::Bytes{0, 0, 0, 1}));
  // The same Int16BE type that fills one register counts as two items here, because coils count
  // single bytes.
  EXPECT_EQ(cmd.Ops[1].Length, 2);
  EXPECT_EQ(cmd.Ops[1].ValueBytes, (models::Bytes{1, 2}));
}

// The failure prints the whole command, parameters included, so it can be recognised from the
// message alone.
TEST(PlanWritesEmpty, ACommandWithoutOpsIsNamedInTheFailure) {
  models::Command cmd = command({});
  cmd.Params["p"] = 1.0;
  auto planned = services::planWrites(cmd);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().text(), "modbus：写入命令数组为空{Id:c1 Name:n Ops:[] Params:map[p:1]}");
}

// The shift changes the ops in place and does not stop at zero: offset 0 becomes -1, which
// planWrites still accepts, whereas -2 is refused.
TEST(AutoAddr, LowersEveryOpOfEveryCommandByOne) {
  models::Device d;
  d.DeviceConfig.Commands = {command({op(reg, "Int16BE", 10, 1.0), op(reg, "Int16BE", 0, 1.0)}),
                             command({op(coil, "Boolean", 5, true)})};
  // Works on one command's ops at a time, so the caller has to loop; calling it twice on the same
  // ops would lower them by two.
  for (auto& c : d.DeviceConfig.Commands) services::shiftToZeroBased(c.Ops);
  EXPECT_EQ(d.DeviceConfig.Commands[0].Ops[0].Offset, 9);
  EXPECT_EQ(d.DeviceConfig.Commands[0].Ops[1].Offset, -1);
  EXPECT_EQ(d.DeviceConfig.Commands[1].Ops[0].Offset, 4);
}

}  // namespace
