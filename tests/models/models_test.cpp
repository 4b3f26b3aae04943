/*
 * Checks how models::Parse fills a Config from a JSON document and how it words a refusal.
 * Documents that should load go through the parse helper, which reports a failed status and hands
 * back the Config for field checks. Documents that should fail call models::Parse directly,
 * because there the exact error text is the result under test. Every test builds its own Config,
 * so none depends on another having run.
 */
#include "models/models.h"

#include <gtest/gtest.h>

namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failed parse the caller therefore still runs, on whatever the
// Config holds by then.
models::Config parse(const std::string& doc) {
  models::Config c;
  auto st = models::Parse(doc, c);
  EXPECT_TRUE(st) << st.error().text();
  return c;
}

TEST(Models, ReadsTheWholeDocument) {
  auto c = parse(R"({
    "id":"drv","name":"ravik","driverType":"ravik",
    "device":{"settings":{"phone":"100","interval":30}},
    "tables":[{"id":"T1","project":"P","device":{
        "settings":{"phone":"200","interval":10,"autoAddr":true,"value":{"k":[1,"a"]}},
        "tags":[{"id":"a","name":"A","fixed":1,"offset":3,"area":3,"dataType":"Int16BE","length":0,
                 "tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100},"value":5,"params":null,"index":2}],
        "commands":[{"id":"c1","name":"开","ops":[{"index":1,"offset":7,"area":"register","dataType":"Int16BE",
                     "single":true,"param":"p","value":12}],"params":{"p":"x"}}]},
      "devices":[{"id":"D1","device":{"settings":{"unit":255,"overWrite":true,"Model":"m","ModelValue":3}}}]}]
  })");
  EXPECT_EQ(c.ID, "drv");
  EXPECT_EQ(c.Device.Settings.Phone, "100");
  EXPECT_EQ(c.Device.Settings.Interval, 30);
  // Stops the test here if the size is wrong, since the reference below would otherwise index past
  // the end. The later size checks guard their elements in the same way.
  ASSERT_EQ(c.Tables.size(), 1u);
  const auto& t = c.Tables[0];
  EXPECT_EQ(t.Project, "P");
  EXPECT_TRUE(t.DeviceConfig.Settings.AutoAddr);
  // Formatting the value as text checks the map, the list inside it and the mixed number and
  // string in one comparison.
  EXPECT_EQ(entity::formatV(t.DeviceConfig.Settings.Value), "map[k:[1 a]]");
  ASSERT_EQ(t.DeviceConfig.Tags.size(), 1u);
  const auto& tag = t.DeviceConfig.Tags[0];
  // The platform's tag keys sit next to the driver's own.
  EXPECT_EQ(tag.Tag.ID, "a");
  EXPECT_EQ(tag.Tag.Name, "A");
  EXPECT_EQ(tag.Tag.Fixed, 1);
  // TagValue can be absent, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(tag.Tag.TagValue);
  EXPECT_EQ(tag.Tag.TagValue->MaxRaw, 4000.0);
  EXPECT_EQ(tag.Offset, 3);
  EXPECT_EQ(tag.Area, 3);
  EXPECT_EQ(tag.DataType, "Int16BE");
  // Numbers in untyped fields are held as doubles, so the document's 5 is compared with 5.0.
  EXPECT_EQ(tag.Value, entity::Any(5.0));
  EXPECT_EQ(tag.Index, 2);
  ASSERT_EQ(t.DeviceConfig.Commands.size(), 1u);
  const auto& cmd = t.DeviceConfig.Commands[0];
  EXPECT_EQ(cmd.Name, "开");
  ASSERT_EQ(cmd.Ops.size(), 1u);
  // "value" reaches the op's "Value".
  EXPECT_EQ(cmd.Ops[0].Value, entity::Any(12.0));
  EXPECT_EQ(cmd.Ops[0].Area, "register");
  EXPECT_TRUE(cmd.Ops[0].Single);
  EXPECT_EQ(cmd.Params.at("p"), entity::Any("x"));
  ASSERT_EQ(t.Devices.size(), 1u);
  const auto& s = t.Devices[0].DeviceConfig.Settings;
  // 255 is the largest value a uint8 unit can hold; 300 is refused in WrongTypesFailTheDocument.
  EXPECT_EQ(s.Unit, 255);
  EXPECT_TRUE(s.OverWrite);
  EXPECT_EQ(s.Model, "m");  // read, but the builder overwrites it
  EXPECT_EQ(s.ModelValue, entity::Any(3.0));
}

// A null table list counts as an absent one, and an unknown key does not fail the document.
TEST(Models, EmptyDocumentHasNoTables) {
  auto c = parse("{}");
  EXPECT_TRUE(c.Tables.empty());
  auto unknown = parse(R"({"tables":null,"extra":{"a":1}})");
  EXPECT_TRUE(unknown.Tables.empty());
}

// The expected texts name the struct that holds the field, then the path of JSON keys without
// array positions, then the wanted type. The number itself is quoted when it does not fit an
// integer field, as with 300 and 1.5, but not when a string was wanted.
TEST(Models, WrongTypesFailTheDocument) {
  struct Case {
    const char* doc;
    const char* text;
  };
  const Case cases[] = {
      {R"({"tables":[{"devices":[{"device":{"settings":{"unit":300}}}]}]})",
       "json: cannot unmarshal number 300 into field Settings.tables.devices.device.settings.unit of type uint8"},
      {R"({"tables":[{"device":{"tags":[{"offset":"5"}]}}]})",
       "json: cannot unmarshal string into field Tag.tables.device.tags.offset of type int64"},
      {R"({"device":{"settings":{"interval":1.5}}})",
       "json: cannot unmarshal number 1.5 into field Settings.device.settings.interval of type int64"},
      {R"({"tables":[{"device":{"tags":[{"fixed":"2"}]}}]})",
       "json: cannot unmarshal string into field Tag.tables.device.tags.fixed of type int32"},
      {R"({"tables":{}})", "json: cannot unmarshal object into field Config.tables of type []table"},
      {R"({"device":{"settings":{"phone":13800000000}}})",
       "json: cannot unmarshal number into field Settings.device.settings.phone of type string"},
      {R"({"tables":[{"device":{"commands":[{"ops":[{"area":3}]}]}}]})",
       "json: cannot unmarshal number into field Op.tables.device.commands.ops.area of type string"},
  };
  for (const auto& c : cases) {
    models::Config cfg;
    auto st = models::Parse(c.doc, cfg);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().text(), c.text);
  }
  models::Config cfg;
  // rfind with start position 0 can only match at the front, so just the prefix is fixed and the
  // parser's own detail may follow it.
  EXPECT_EQ(models::Parse("not json", cfg).error().text().rfind("invalid JSON", 0), 0u);
}

// The tag carries the key in two spellings, and neither may fill the field.
TEST(Models, ValueBytesIsNeverReadForTags) {
  auto c = parse(R"({"tables":[{"device":{"tags":[{"id":"a","ValueBytes":"AQI=","valueBytes":"AQI="}],
                     "commands":[{"ops":[{"Value":1,"length":3,"valueBytes":"AQI="}]}]}}]})");
  EXPECT_TRUE(c.Tables[0].DeviceConfig.Tags[0].ValueBytes.empty());
  // An op's working fields have no key of their own and match their names.
  const auto& op = c.Tables[0].DeviceConfig.Commands[0].Ops[0];
  // Length stays 3 as given although ValueBytes holds two bytes: parsing does not derive one from
  // the other.
  EXPECT_EQ(op.Length, 3);
  EXPECT_EQ(op.ValueBytes, (models::Bytes{1, 2}));
  EXPECT_EQ(op.Value, entity::Any(1.0));
}

}  // namespace
