#include "services/poll/read_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "services/grouping/builder.h"
#include "services/publish/published_value.h"
#include "services/session/snapshot.h"

namespace {

using services::ReadBlock;

// Tags made here skip the grouping step, so no default length is filled in: the length given is
// the one that is planned.
models::Tag tag(std::string id, std::string type, int64_t area, int64_t offset, int64_t length) {
  models::Tag t;
  t.Tag.ID = std::move(id);
  t.DataType = std::move(type);
  t.Area = area;
  t.Offset = offset;
  t.Length = length;
  return t;
}

models::Device device(std::vector<models::Tag> tags) {
  models::Device d;
  d.Id = "d1";
  d.DeviceConfig.Tags = std::move(tags);
  return d;
}

struct Request {
  int64_t area;
  uint16_t start, quantity;
  bool operator==(const Request&) const = default;
};

// A failed plan is recorded as a test failure and gives an empty list, so the caller's comparison
// fails as well instead of reading a missing value.
std::vector<Request> requests(const models::Device& d) {
  auto blocks = services::tagsTrim(d);
  EXPECT_TRUE(blocks) << blocks.error().text();
  std::vector<Request> out;
  if (blocks)
    for (const auto& b : *blocks) out.push_back({b.Area, b.Start, b.Quantity});
  return out;
}

// Tags are taken in address order, and a block's quantity runs from its first address to the end
// of its last tag: offsets 0, 1, 2 and 10 give 10 + 1 - 0 = 11, coils 3 and 5 give 5 + 1 - 3 = 3.
// The last tag counts even when an earlier one reaches further: four registers at 0 followed by
// one at 1 give a quantity of 2.
TEST(TagsTrim, RequestsFollowTheStepAndSpanLimits) {
  auto int16 = [](std::vector<int64_t> offsets) {
    std::vector<models::Tag> tags;
    for (auto o : offsets) tags.push_back(tag("t" + std::to_string(o), "Int16BE", 3, o, 1));
    return device(tags);
  };
  std::vector<int64_t> upTo120;
  // 121 offsets, one more than a block may span, so the last one has to open a second block.
  for (int64_t o = 0; o <= 120; ++o) upTo120.push_back(o);
  std::vector<models::Tag> floats;
  // 60 tags of two registers each; the last covers 118 and 119, so they fill the 120 registers
  // exactly.
  for (int64_t o = 0; o <= 118; o += 2) floats.push_back(tag("f" + std::to_string(o), "FloatBE", 3, o, 2));

  struct Case {
    const char* name;
    models::Device d;
    std::vector<Request> want;
  } cases[] = {
      {"a hole of up to 10 is read along", int16({10, 0, 2, 1}), {{3, 0, 11}}},
      {"a step of 12 opens a new block", int16({0, 12}), {{3, 0, 1}, {3, 12, 1}}},
      {"120 registers at most from the anchor", int16(upTo120), {{3, 0, 120}, {3, 120, 1}}},
      {"two-register tags filling 0..119", device(floats), {{3, 0, 120}}},
      {"FloatBE at 0 and 119 alone are too far apart",
       device({tag("a", "FloatBE", 3, 0, 2), tag("b", "FloatBE", 3, 119, 2)}),
       {{3, 0, 2}, {3, 119, 2}}},
      {"data types are never read together",
       device({tag("a", "Int16BE", 3, 0, 1), tag("b", "UInt16BE", 3, 1, 1)}),
       {{3, 0, 1}, {3, 1, 1}}},
      {"areas are never read together",
       device({tag("a", "Int16BE", 3, 0, 1), tag("b", "Int16BE", 4, 1, 1)}),
       {{3, 0, 1}, {4, 1, 1}}},
      {"coils 3 and 5", device({tag("a", "Boolean", 1, 5, 1), tag("b", "Boolean", 1, 3, 1)}), {{1, 3, 3}}},
      {"a tag inside what is covered keeps the block",
       device({tag("w", "HEX", 3, 0, 4), tag("n", "HEX", 3, 1, 1)}),
       {{3, 0, 2}}},
      {"address below zero is sent modulo 65536", device({tag("a", "Int16BE", 3, -1, 1)}), {{3, 65535, 1}}},
      {"negative lengths are left out",
       device({tag("bad", "Int16BE", 3, 0, -3), tag("ok", "Int16BE", 3, 4, 1)}),
       {{3, 4, 1}}},
  };
  for (auto& c : cases) EXPECT_EQ(requests(c.d), c.want) << c.name;
}

// The read plan the driver builds for the one device on phone "p" of a start
// document: parsed, grouped and planned as a start request does it.
std::vector<ReadBlock> planOf(const std::string& startDocument) {
  models::Config doc;
  auto parsed = models::Parse(startDocument, doc);
  EXPECT_TRUE(parsed) << parsed.error().text();
  services::DeviceGroups groups;
  services::Models2Devices(doc, groups);
  auto group = services::buildSnapshot(1, std::make_shared<models::Config>(doc), groups)->group("p");
  // An empty plan comes back after the failure is recorded, so a caller must check the requests
  // before it indexes the first block.
  if (!group || group->Devices.empty() || !group->Devices[0].plan()) {
    ADD_FAILURE() << "no plan for phone p";
    return {};
  }
  // Returned as a copy, because the snapshot it comes from does not outlive this function.
  return *group->Devices[0].plan();
}

// Takes the tag objects as JSON text, separated by commas and without the surrounding brackets.
// They are the device's own tags; the table has none.
std::string oneDeviceDocument(const std::string& tags) {
  return R"({"tables":[{"id":"T","devices":[{"id":"d","device":{"settings":{"phone":"p","unit":1},"tags":[)" + tags +
         "]}}]}]}";
}

// Leaves out the tags a block carries, so plans can be compared by their requests alone.
std::vector<Request> requestsOf(const std::vector<ReadBlock>& blocks) {
  std::vector<Request> out;
  for (const auto& b : blocks) out.push_back({b.Area, b.Start, b.Quantity});
  return out;
}

// A tag without a length is read with its data type's register count: the
// planned request's quantity. Names are exact: another spelling reads one.
TEST(ReadPlanOfAStartDocument, EachDataTypeIsReadWithItsRegisterCount) {
  // The suffix matters: "FloatBE-" still counts 2, but "Int32BE-" and "DoubleBE-" fall to 1, as do
  // the 64-bit integer types. Changing a count here changes what is asked of the unit for every
  // tag that has no length.
  const std::pair<const char*, uint16_t> cases[] = {
      {"Int16BE", 1},   {"Int16LE", 1},   {"UInt16BE", 1},  {"UInt16LE", 1},  {"Int32BE", 2},  {"Int32LE", 2},
      {"UInt32BE", 2},  {"UInt32LE", 2},  {"FloatBE", 2},   {"FloatLE", 2},   {"FloatBE-", 2}, {"FloatLE-", 2},
      {"Int32BE-", 1},  {"Int32LE-", 1},  {"UInt32BE-", 1}, {"UInt32LE-", 1}, {"DoubleBE", 4}, {"DoubleLE", 4},
      {"Int64BE", 1},   {"Int64LE", 1},   {"UInt64BE", 1},  {"UInt64LE", 1},  {"Int64BE-", 1}, {"Int64LE-", 1},
      {"UInt64BE-", 1}, {"UInt64LE-", 1}, {"Boolean", 1},   {"BCD", 1},       {"HEX", 1},      {"String", 1},
      {"floatbe", 1},   {"DoubleBE-", 1}, {"", 1},
  };
  for (const auto& [type, quantity] : cases) {
    // The doubled braces are fmt's escape for a literal brace.
    const auto doc = oneDeviceDocument(fmt::format(R"({{"id":"t","dataType":"{}","area":3,"offset":7}})", type));
    EXPECT_EQ(requestsOf(planOf(doc)), (std::vector<Request>{{3, 7, quantity}})) << type;
  }
  // A length in the document wins over the data type's count.
  EXPECT_EQ(requestsOf(planOf(oneDeviceDocument(R"({"id":"t","dataType":"DoubleBE","area":3,"offset":7,"length":1})"))),
            (std::vector<Request>{{3, 7, 1}}));
}

// Tags listed out of address order: the block reads them in address order,
// each keeps its own record (what the point carries) and is cut out of the
// answer by its own offset, length and data type.
TEST(ReadPlanOfAStartDocument, ReadTagsKeepTheirRecordsInAddressOrder) {
  // The tags cover registers 0-1 (a), 2 (b) and 4 (c), so one request for 5 registers starts at 0.
  // Register 3 is read along and belongs to no tag, which is why the value 4 in the answer appears
  // in no result.
  const std::string doc = oneDeviceDocument(
      R"({"id":"c","name":"third","dataType":"Int16BE","area":3,"offset":4,"fixed":1},)"
      R"({"id":"a","name":"first","dataType":"Int16BE","area":3,"offset":0,"length":2,)"
      R"("tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":100}},)"
      R"({"id":"b","name":"second","dataType":"Int16BE","area":3,"offset":2,"single":true,"index":3})");
  const auto blocks = planOf(doc);
  ASSERT_EQ(requestsOf(blocks), (std::vector<Request>{{3, 0, 5}}));
  auto tags = services::resultsConvert(blocks[0], std::vector<uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5});
  ASSERT_TRUE(tags) << tags.error().text();

  // The expected records come from a second parse of the same text, not from the plan, so a record
  // mixed up while sorting would show.
  models::Config parsed;
  ASSERT_TRUE(models::Parse(doc, parsed));
  std::map<std::string, entity::Tag> records;
  for (const auto& t : parsed.Tables[0].Devices[0].DeviceConfig.Tags) records[t.Tag.ID] = t.Tag;
  const std::pair<const char*, const char*> want[] = {{"a", "[1 2]"}, {"b", "[3]"}, {"c", "[5]"}};
  // Must hold before the loop, which indexes want by the position of the result.
  ASSERT_EQ(tags->size(), std::size(want));
  for (size_t i = 0; i < tags->size(); ++i) {
    const auto& [id, value] = want[i];
    EXPECT_EQ(tags->at(i).Tag, records[id]) << id;
    EXPECT_EQ(entity::formatV(tags->at(i).Value), value) << id;
  }
}

// No tags is an error, not an empty plan.
TEST(TagsTrim, DeviceWithoutTagsFails) {
  auto blocks = services::tagsTrim(device({}));
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().text(), "tagsTrim,点表长度为0");
}

TEST(ResultsConvert, CutsEachTagOutOfTheResponse) {
  auto blocks = services::tagsTrim(device({tag("a", "Int16BE", 3, 0, 1), tag("b", "Int16BE", 3, 2, 1)}));
  ASSERT_TRUE(blocks);
  // Tag b lies two registers after the block's start, so its bytes begin at 4: FF FE is -2 as a
  // signed value. Tag a is 0x1234 = 4660, and the two bytes between them are skipped.
  const std::vector<uint8_t> response = {0x12, 0x34, 0, 0, 0xFF, 0xFE};
  auto tags = services::resultsConvert(blocks->at(0), response);
  ASSERT_TRUE(tags) << tags.error().text();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ(entity::formatV(tags->at(0).Value), "[4660]");
  EXPECT_EQ(entity::formatV(tags->at(1).Value), "[-2]");
}

// Bit 0 of the answer is the block's first coil, not coil 0. The block starts at 3, so 0x01 sets
// coil 3, and coil 5 is bit 2, which is clear. A coil of length 1 gives a plain value where a
// register gives a list.
TEST(ResultsConvert, CoilsAreUnpackedLowestBitFirst) {
  auto blocks = services::tagsTrim(device({tag("a", "Boolean", 1, 3, 1), tag("b", "Boolean", 1, 5, 1)}));
  ASSERT_TRUE(blocks);
  auto tags = services::resultsConvert(blocks->at(0), std::vector<uint8_t>{0x01});
  ASSERT_TRUE(tags) << tags.error().text();
  EXPECT_EQ(entity::formatV(tags->at(0).Value), "1");
  EXPECT_EQ(entity::formatV(tags->at(1).Value), "0");
}

TEST(ResultsConvert, FailuresFailTheWholeBlock) {
  // The first tag reaches further than the last one: the request follows the
  // last tag, so the unit returns too little for the first.
  auto longFirst = services::tagsTrim(device({tag("long", "HEX", 3, 0, 4), tag("short", "HEX", 3, 1, 1)}));
  ASSERT_TRUE(longFirst);
  auto cut = services::resultsConvert(longFirst->at(0), std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_FALSE(cut);
  // The range is in bytes: four registers need 8, but the request asked for only 2 registers,
  // which is 4 bytes.
  EXPECT_EQ(cut.error().text(), "数据点long的数据范围[0,8)超出返回数据长度4");

  // A length of 1 cuts two bytes for a type that needs four, so the range check passes and the
  // conversion itself runs out of data.
  auto int32 = services::tagsTrim(device({tag("i", "Int32BE", 3, 0, 1)}));
  ASSERT_TRUE(int32);
  auto shortData = services::resultsConvert(int32->at(0), std::vector<uint8_t>{1, 2});
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().text(), "unexpected EOF");

  auto empty = services::resultsConvert(int32->at(0), std::vector<uint8_t>{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "数据转换.返回结果为空");
}

// A run gathers the readings of all blocks of a device in one list: a block
// that fails must leave the earlier blocks' readings as they were, and the
// record form (the debug log's) must be the tags with their values.
TEST(ReadBlock, AFailedBlockAppendsNothingAndTheRecordCarriesTheValues) {
  // Different areas force two blocks, so one can succeed before the other fails into the same
  // list.
  auto blocks = services::tagsTrim(device({tag("a", "Int16BE", 3, 0, 1), tag("f", "Int32BE", 4, 0, 1)}));
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  services::DeviceReading reading;
  reading.Id = "d1";
  reading.Model = "T";
  ASSERT_TRUE(services::readBlock(blocks->at(0), std::vector<uint8_t>{0x00, 0x07}, reading.Tags));
  auto failed = services::readBlock(blocks->at(1), std::vector<uint8_t>{1, 2}, reading.Tags);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "unexpected EOF");
  ASSERT_EQ(reading.Tags.size(), 1u);
  // The reading refers to the block's own tag and does not copy it, so blocks has to stay alive as
  // long as reading is used.
  EXPECT_EQ(reading.Tags[0].Tag, &blocks->at(0).Tags[0]);

  // The record is a full device again: the model goes into its settings, and each tag carries its
  // value next to its configured fields.
  const models::Device record = services::readingRecord(reading);
  EXPECT_EQ(record.Id, "d1");
  EXPECT_EQ(record.DeviceConfig.Settings.Model, "T");
  ASSERT_EQ(record.DeviceConfig.Tags.size(), 1u);
  EXPECT_EQ(record.DeviceConfig.Tags[0].Tag, blocks->at(0).Tags[0].Tag);
  EXPECT_EQ(entity::formatV(record.DeviceConfig.Tags[0].Value), "[7]");
  EXPECT_EQ(record.DeviceConfig.Tags[0].DataType, "Int16BE");
}

TEST(Snapshot, AutoAddrLowersThePlannedAddressesOnce) {
  models::Config doc;
  auto parsed = models::Parse(R"({"tables":[{"id":"T","device":{"settings":{"autoAddr":true,"interval":5},
      "tags":[{"id":"a","dataType":"Int16BE","area":3,"offset":10}]},
      "devices":[{"id":"d","device":{"settings":{"phone":"p","unit":1}}}]}]})",
                              doc);
  ASSERT_TRUE(parsed) << parsed.error().text();
  services::DeviceGroups groups;
  services::Models2Devices(doc, groups);
  auto snap = services::buildSnapshot(1, std::make_shared<models::Config>(doc), groups);
  auto group = snap->group("p");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->period(), std::chrono::seconds(5));
  ASSERT_TRUE(group->Devices.at(0).plan());
  // Offset 10 is lowered by one to 9. An adjustment applied twice would show as 8, and one made on
  // the groups themselves would change the 10 checked below.
  EXPECT_EQ(group->Devices.at(0).plan()->at(0).Start, 9);
  // The groups as built keep the configured address.
  EXPECT_EQ(groups.at("p").at(0).DeviceConfig.Tags.at(0).Offset, 10);
}

// Devices that end up with the same tags share one read layout; any
// difference the plan or the point would show (an address, a name, the
// table's address adjustment) gives the device its own.
TEST(Snapshot, DevicesWithEqualTagsShareOneLayout) {
  // Both tables use this same text, so the address adjustment is the only thing that sets
  // "shifted" apart from the "same" devices.
  const std::string templateTags =
      R"([{"id":"a","dataType":"Int16BE","area":3,"offset":10},{"id":"b","dataType":"FloatBE","area":3,"offset":20}])";
  models::Config doc;
  auto parsed = models::Parse(R"({"tables":[{"id":"T","device":{"tags":)" + templateTags + R"(},"devices":[
      {"id":"same1","device":{"settings":{"phone":"p1","unit":1}}},
      {"id":"same2","device":{"settings":{"phone":"p2","unit":2}}},
      {"id":"moved","device":{"settings":{"phone":"p3","unit":1},
        "tags":[{"id":"a","dataType":"Int16BE","area":3,"offset":11}]}},
      {"id":"renamed","device":{"settings":{"phone":"p4","unit":1},
        "tags":[{"id":"a","name":"other","dataType":"Int16BE","area":3,"offset":10}]}}]},
    {"id":"U","device":{"settings":{"autoAddr":true},"tags":)" +
                                  templateTags + R"(},
      "devices":[{"id":"shifted","device":{"settings":{"phone":"p5","unit":1}}}]}]})",
                              doc);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // As a start request applies it: the groups still have every tag, the
  // document kept afterwards none, and its devices' settings all.
  size_t groupedTags = 0;
  auto snap = services::applyDocument(1, std::make_shared<models::Config>(doc), [&](const services::DeviceGroups& g) {
    for (const auto& [phone, devices] : g)
      for (const auto& d : devices) groupedTags += d.DeviceConfig.Tags.size();
  });
  // Five devices with two tags each. "moved" and "renamed" replace the table's "a" with their own
  // and still have two.
  EXPECT_EQ(groupedTags, 10u);
  for (const auto& table : snap->Document->Tables) {
    // The callback above is the last place that sees the grouped tags; code that needs them later
    // has to go to the layouts.
    EXPECT_TRUE(table.DeviceConfig.Tags.empty());
    for (const auto& d : table.Devices) {
      EXPECT_TRUE(d.DeviceConfig.Tags.empty()) << d.Id;
      EXPECT_FALSE(d.DeviceConfig.Settings.Phone.empty()) << d.Id;
    }
  }
  // Plain pointers into the snapshot, valid only while snap is held.
  std::map<std::string, const services::PlannedDevice*> byId;
  for (const auto& [phone, group] : snap->Groups)
    for (const auto& d : group->Devices) byId[d.Device.Id] = &d;
  // Guards the lookups below: operator[] on a missing id would insert a null pointer, which is
  // then dereferenced.
  ASSERT_EQ(byId.size(), 5u);

  const auto& same1 = *byId["same1"];
  // Compares the identity of the layouts, not their contents: phone and unit differ between the
  // two devices, but neither is part of what the layout depends on.
  EXPECT_EQ(same1.Layout, byId["same2"]->Layout);
  for (const char* other : {"moved", "renamed", "shifted"}) EXPECT_NE(same1.Layout, byId[other]->Layout) << other;
  ASSERT_TRUE(same1.plan());
  EXPECT_EQ(same1.plan()->at(0).Start, 10);
  EXPECT_EQ(byId["moved"]->plan()->at(0).Start, 11);
  EXPECT_EQ(byId["renamed"]->plan()->at(0).Tags.at(0).Tag.Name, "other");
  EXPECT_EQ(byId["shifted"]->plan()->at(0).Start, 9);
  // Each device keeps its own point and settings; the tags live in the layout.
  for (const auto& [id, d] : byId) {
    ASSERT_TRUE(d->Point) << id;
    EXPECT_EQ(d->Point->deviceId(), id);
    EXPECT_EQ(d->Layout->TagCount, 2u) << id;
    EXPECT_TRUE(d->Device.DeviceConfig.Tags.empty()) << id;
  }
  // Sharing a layout must not carry over the other device's settings: same1 has unit 1.
  EXPECT_EQ(byId["same2"]->Device.DeviceConfig.Settings.Unit, 2);
}

// Values below 1 are raised to one second, so a zero or negative interval cannot give a period
// without a pause.
TEST(PhoneGroup, PolledEveryIntervalAndAtLeastEverySecond) {
  for (auto [interval, seconds] : {std::pair{5, 5}, {1, 1}, {0, 1}, {-3, 1}}) {
    services::PhoneGroup group;
    group.Devices.emplace_back();
    group.Devices.back().Device.DeviceConfig.Settings.Interval = interval;
    EXPECT_EQ(group.period(), std::chrono::seconds(seconds)) << interval;
  }
}

// The longest period the clock counts in nanoseconds is kept; one second
// more cannot be.
TEST(PhoneGroup, APeriodPastTheClockIsAFault) {
  for (auto [interval, fits] : {std::pair<int64_t, bool>{9223372036, true}, {9223372037, false},
                                {std::numeric_limits<int64_t>::max(), false}, {-1, true}}) {
    services::PhoneGroup group;
    group.Devices.emplace_back();
    group.Devices.back().Device.DeviceConfig.Settings.Interval = interval;
    EXPECT_EQ(!group.periodFault(), fits) << interval;
  }
}

// The point takes the first element of a list for the list types, the
// value itself for the whole types, and leaves out (with a device-log
// text) a value that has no first element.
TEST(PointOf, FirstElementsWholeValuesAndValuesLeftOut) {
  // Int16BE is a list type and UInt64LE a whole type. The four readings cover a list with
  // elements, a whole value, an empty list, and a plain number where a list is expected.
  std::vector<models::Tag> tags(4);
  const char* types[] = {"Int16BE", "UInt64LE", "Int16BE", "Int16BE"};
  for (size_t i = 0; i < tags.size(); ++i) {
    tags[i].Tag.ID = "t" + std::to_string(i);
    tags[i].DataType = types[i];
  }
  services::DeviceReading reading;
  reading.Id = "d";
  // Each reading points into tags, which must not grow or be destroyed from here on.
  reading.Tags = {{&tags[0], entity::Any(entity::List{entity::Any(int16_t(7)), entity::Any(int16_t(8))})},
                  {&tags[1], entity::Any(uint64_t(9))},
                  {&tags[2], entity::Any(entity::List{})},
                  {&tags[3], entity::Any(int64_t(5))}};
  std::vector<std::string> skipped;
  auto point = services::pointOf(reading, [&](std::string text) { skipped.push_back(std::move(text)); });
  ASSERT_TRUE(point);
  EXPECT_EQ((*point)->ID, "d");
  EXPECT_TRUE((*point)->Table.empty());
  // The two bad values cost only their own fields; the point is still made from the others, in
  // reading order.
  ASSERT_EQ((*point)->Fields.size(), 2u);
  EXPECT_EQ((*point)->Fields[0].Tag.ID, "t0");
  EXPECT_EQ(*(*point)->Fields[0].Value.get<int16_t>(), 7);
  EXPECT_EQ(*(*point)->Fields[1].Value.get<uint64_t>(), 9u);
  ASSERT_EQ(skipped.size(), 2u);
  // An empty list and a value of the wrong form are reported with different texts, in the order
  // the readings were gone through.
  EXPECT_EQ(skipped[0], "Tag值数组长度为0:[]");
  EXPECT_TRUE(skipped[1].starts_with("Tag:{")) << skipped[1];
  EXPECT_TRUE(skipped[1].ends_with(",值转换失败")) << skipped[1];

  // A reading without any tags is a failure of the whole call, unlike single values that are left
  // out.
  services::DeviceReading none;
  auto empty = services::pointOf(none, [](std::string) {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "sendTopicValue失败,device.DeviceConfig.Tags长度为零");
}

}  // namespace
