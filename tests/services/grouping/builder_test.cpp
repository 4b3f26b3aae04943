/*
 * Checks how a parsed configuration document turns into device lists keyed by phone. A JSON text
 * goes through parse() and build(), and the tests then look up a phone and compare the settings,
 * tags and commands its devices ended up with. Devices under one phone stand in document order, so
 * they are addressed by position. The last test calls the tag merge directly, with tags made by
 * hand.
 */
#include "services/grouping/builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using services::DeviceGroups;

// A parse error is recorded without ending the test, which goes on with whatever the config holds.
models::Config parse(const std::string& doc) {
  models::Config c;
  auto st = models::Parse(doc, c);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

// The result owns the lists, so pointers taken into them hold only while it is kept.
std::shared_ptr<DeviceGroups> build(const models::Config& c) {
  auto g = std::make_shared<DeviceGroups>();
  services::Models2Devices(c, *g);
  return g;
}

// Sorted, so the comparisons do not depend on the order the merge produces.
std::vector<std::string> tagIds(const models::Device& d) {
  std::vector<std::string> ids;
  for (const auto& t : d.DeviceConfig.Tags) ids.push_back(t.Tag.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The nearest phone wins: "own" has its own, "fromTable" takes table A's, and "fromDriver" takes
// the driver's because table B has none. The phone found is also written into the device's
// settings.
TEST(Models2Devices, PhoneFallsBackFromDeviceToTableToDriver) {
  auto c = parse(R"({"device":{"settings":{"phone":"drv"}},"tables":[
      {"id":"A","device":{"settings":{"phone":"tbl"}},"devices":[{"id":"own","device":{"settings":{"phone":"dev"}}},{"id":"fromTable"}]},
      {"id":"B","devices":[{"id":"fromDriver"}]}]})");
  auto g = build(c);
  EXPECT_EQ(g->size(), 3u);
  EXPECT_EQ(g->at("dev").at(0).Id, "own");
  EXPECT_EQ(g->at("tbl").at(0).Id, "fromTable");
  EXPECT_EQ(g->at("drv").at(0).Id, "fromDriver");
  EXPECT_EQ(g->at("drv").at(0).DeviceConfig.Settings.Phone, "drv");
}

// With no phone on any of the three levels there is no key to group under, so no empty entry
// appears either.
TEST(Models2Devices, DevicesWithoutPhoneAreDropped) {
  auto g = build(parse(R"({"tables":[{"id":"A","devices":[{"id":"x"},{"id":"y"}]}]})"));
  EXPECT_EQ(g->size(), 0u);
  EXPECT_EQ(build(parse("{}"))->size(), 0u);
}

TEST(Models2Devices, SettingsResolution) {
  auto c = parse(R"({"device":{"settings":{"phone":"p","interval":60}},"tables":[
      {"id":"A","device":{"settings":{"interval":10,"autoAddr":false,"value":7}},
       "devices":[{"id":"d1","table":"wrong","device":{"settings":{"interval":30,"autoAddr":true,"unit":9,
                   "overWrite":true,"value":"own","Model":"m","ModelValue":"mv"}}}]},
      {"id":"B","device":{"settings":{"interval":0,"autoAddr":true}},"devices":[{"id":"d2"}]},
      {"id":"C","devices":[{"id":"d3"}]}]})");
  c.Device.Settings.Interval = 60;
  auto g = build(c);
  auto list = &g->at("p");
  ASSERT_EQ(list->size(), 3u);
  const auto& d1 = list->at(0);
  EXPECT_EQ(d1.Table, "A");
  // Model and ModelValue come from the table's id and value and replace the "m" and "mv" given on
  // the device, just as the table's id replaces "wrong".
  EXPECT_EQ(d1.DeviceConfig.Settings.Model, "A");
  EXPECT_EQ(d1.DeviceConfig.Settings.ModelValue, entity::Any(7.0));
  EXPECT_EQ(d1.DeviceConfig.Settings.Interval, 10);  // the table's, not the device's 30
  EXPECT_FALSE(d1.DeviceConfig.Settings.AutoAddr);   // always the table's
  EXPECT_EQ(d1.DeviceConfig.Settings.Unit, 9);
  EXPECT_TRUE(d1.DeviceConfig.Settings.OverWrite);
  EXPECT_EQ(d1.DeviceConfig.Settings.Value, entity::Any("own"));
  const auto& d2 = list->at(1);
  EXPECT_EQ(d2.DeviceConfig.Settings.Interval, 60);  // table 0: the driver-wide one
  EXPECT_TRUE(d2.DeviceConfig.Settings.AutoAddr);
  EXPECT_TRUE(d2.DeviceConfig.Settings.ModelValue.absent());

  // With 0 on both the table and the driver, d2 (position 1) keeps 0; no default is put in at this
  // stage.
  c.Device.Settings.Interval = 0;
  EXPECT_EQ(build(c)->at("p").at(1).DeviceConfig.Settings.Interval, 0);
}

// "merge" combines a and b with its own b and c, and its b wins. With overWrite the device's list
// stands alone, even when it is empty.
TEST(Models2Devices, TagsMergedByIdUnlessOverWrite) {
  auto c = parse(R"({"tables":[{"id":"A","device":{"settings":{"phone":"p"},
      "tags":[{"id":"a","offset":1},{"id":"b","offset":2,"dataType":"FloatLE"}]},
      "devices":[{"id":"merge","device":{"tags":[{"id":"b","offset":20,"dataType":"Int16BE"},{"id":"c","offset":3}]}},
                 {"id":"own","device":{"settings":{"overWrite":true},"tags":[{"id":"c","dataType":"DoubleBE"}]}},
                 {"id":"none","device":{"settings":{"overWrite":true}}}]}]})");
  auto g = build(c);
  auto list = &g->at("p");
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(tagIds(list->at(0)), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& t : list->at(0).DeviceConfig.Tags) {
    if (t.Tag.ID == "b") {
      EXPECT_EQ(t.Offset, 20);  // the device's tag replaced the table's
      // The merged b has no length in the document and gets 1 from its own type Int16BE, not the 2
      // of the FloatLE it replaced.
      EXPECT_EQ(t.Length, 1);
    }
  }
  EXPECT_EQ(tagIds(list->at(1)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(list->at(1).DeviceConfig.Tags[0].Length, 4);
  EXPECT_TRUE(list->at(2).DeviceConfig.Tags.empty());  // the table's tags are not used
  // The document keeps its own lengths: grouped tags are copies.
  EXPECT_EQ(c.Tables[0].DeviceConfig.Tags[1].Length, 0);
  EXPECT_EQ(c.Tables[0].Devices[1].DeviceConfig.Tags[0].Length, 0);
}

// A missing length is filled in from the data type, while the 3 given for "i" stays although
// FloatLE would give 2. Commands are not merged: a device's own list replaces the table's, and a
// device without one takes the table's.
TEST(Models2Devices, DefaultLengthsAndCommands) {
  auto c = parse(R"({"tables":[{"id":"A","device":{"settings":{"phone":"p"},"commands":[{"id":"tc"}]},
      "devices":[{"id":"d","device":{"tags":[{"id":"f","dataType":"FloatLE"},{"id":"g","dataType":"DoubleBE"},
        {"id":"h","dataType":"Int64BE"},{"id":"i","dataType":"FloatLE","length":3}]}},
        {"id":"e","device":{"commands":[{"id":"own"}]}}]}]})");
  auto g = build(c);
  auto list = &g->at("p");
  std::map<std::string, int64_t> len;
  for (const auto& t : list->at(0).DeviceConfig.Tags) len[t.Tag.ID] = t.Length;
  EXPECT_EQ(len, (std::map<std::string, int64_t>{{"f", 2}, {"g", 4}, {"h", 1}, {"i", 3}}));
  ASSERT_EQ(list->at(0).DeviceConfig.Commands.size(), 1u);
  EXPECT_EQ(list->at(0).DeviceConfig.Commands[0].Id, "tc");
  ASSERT_EQ(list->at(1).DeviceConfig.Commands.size(), 1u);
  EXPECT_EQ(list->at(1).DeviceConfig.Commands[0].Id, "own");
}

// Grouping goes by the phone each device resolves to, not by table: b1 joins table A's devices
// under p, while b2 of the same table goes under q.
TEST(Models2Devices, TwoTablesOnePhoneInDocumentOrder) {
  auto c = parse(R"({"tables":[
      {"id":"A","device":{"settings":{"phone":"p"}},"devices":[{"id":"a1"},{"id":"a2"}]},
      {"id":"B","devices":[{"id":"b1","device":{"settings":{"phone":"p"}}},{"id":"b2","device":{"settings":{"phone":"q"}}}]}]})");
  auto g = build(c);
  auto list = &g->at("p");
  std::vector<std::string> order;
  for (const auto& d : *list) order.push_back(d.Table + "/" + d.Id);
  EXPECT_EQ(order, (std::vector<std::string>{"A/a1", "A/a2", "B/b1"}));
  EXPECT_EQ(g->at("q").size(), 1u);
  EXPECT_EQ(g->count("none"), 0u);
}

// Ids are unique in the result even if the table repeats one: the later "a" with offset 2 wins,
// and the device's tag follows it.
TEST(Ordering, TagsMergeKeepsLaterDuplicates) {
  std::vector<models::Tag> table(2), device(1);
  table[0].Tag.ID = "a";
  table[0].Offset = 1;
  table[1].Tag.ID = "a";
  table[1].Offset = 2;
  device[0].Tag.ID = "b";
  auto merged = services::tagsMerge(table, device);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Offset, 2);
  EXPECT_EQ(merged[1].Tag.ID, "b");
}

}  // namespace
