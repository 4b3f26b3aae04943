/*
 * Pins the JSON form of the entity types by encoding and decoding them with jsonb and comparing
 * whole strings, so key order, explicit nulls and escaping are all part of what is tested. The
 * round trips show that encoding and decoding agree, and failing input is checked by its exact
 * error text. Timestamps are also tested on their own, for offsets, fractions and the range they
 * can hold. The Any tests follow single values in both directions between JSON and the typed
 * variant.
 */
#include "host/entity/entity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

using namespace entity;

// A null and a missing key both leave an optional unset, while an explicit 0 sets it. The
// difference matters for settings such as fixed and mod, where 0 is a value in its own right.
TEST(EntityTag, OptionalSettingsStayUnsetWhenAbsent) {
  auto none = jsonb::decode<Tag>(R"({"id":"t","name":"n","tagValue":null})");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->Fixed.has_value());
  EXPECT_FALSE(none->TagValue.has_value());
  EXPECT_FALSE(none->Mod.has_value());
  EXPECT_FALSE(none->Range.has_value());

  auto zero = jsonb::decode<Tag>(R"({"fixed":0,"tagValue":{"maxRaw":4000},"mod":0})");
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->Fixed.has_value());
  EXPECT_EQ(*zero->Fixed, 0);
  ASSERT_TRUE(zero->TagValue.has_value());
  EXPECT_FALSE(zero->TagValue->MinRaw.has_value());
  EXPECT_EQ(zero->TagValue->MaxRaw, 4000.0);
  EXPECT_EQ(zero->Mod, 0.0);
}

// The document is written in the encoder's own key order with its nulls spelled out, so the
// encoded result can be compared byte for byte. A new member in these types has to be added here
// as well.
TEST(EntityTag, FullRangeRoundTrip) {
  const char* doc =
      R"({"id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4000},"fixed":2,)"
      R"("mod":10,"range":{"method":"valid","minValue":null,"maxValue":null,"conditions":[{"mode":"rate",)"
      R"("condition":"range","minValue":-10,"maxValue":10,"value":null,"defaultCondition":true,)"
      R"("invalidType":"jump"}],"active":"boundary","fixedValue":null,"invalidAction":"save"}})";
  auto t = jsonb::decode<Tag>(doc);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(t->Range);
  ASSERT_EQ(t->Range->Conditions.size(), 1u);
  EXPECT_EQ(t->Range->Conditions[0].Mode, "rate");
  EXPECT_TRUE(t->Range->Conditions[0].DefaultCondition);
  EXPECT_EQ(t->Range->Conditions[0].MinValue, -10.0);
  auto s = jsonb::encode(*t);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, doc);
}

// 1.5 is refused for an int32 member rather than truncated. For a nested member the message names
// the innermost type first and then the full path from the root, without an index for the list
// element.
TEST(EntityTag, WrongTypeFails) {
  auto r = jsonb::decode<Tag>(R"({"fixed":1.5})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "json: cannot unmarshal number 1.5 into field Tag.fixed of type int32");
  auto r2 = jsonb::decode<Tag>(R"({"range":{"conditions":[{"defaultCondition":"yes"}]}})");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(),
            "json: cannot unmarshal string into field RangeCondition.range.conditions.defaultCondition of type bool");
}

// Tag is a member object in C++, but its keys are written at the same level as value. Unset
// optionals are written as null instead of being left out.
TEST(EntityWarn, WarnTagMembersSitNextToValue) {
  WarnTag w;
  w.Tag.ID = "a";
  w.Tag.Fixed = 1;
  w.Value = 2.5;
  auto s = jsonb::encode(w);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"id":"a","name":"","tagValue":null,"fixed":1,"mod":null,"range":null,"value":2.5})");
  auto back = jsonb::decode<WarnTag>(*s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
}

// Keys come out in a fixed order. Empty lists such as Fields are written as null and not as [],
// while empty strings stay "".
TEST(EntityWarn, WarnSendKeysInOrder) {
  WarnSend w;
  w.ID = "w1";
  w.Table.ID = "T";
  w.TableData.ID = "D";
  w.Level = "high";
  w.WarningType = {"over"};
  w.Time = "2024-03-07T14:05:09+08:00";
  w.Alert = true;
  auto s = jsonb::encode(w);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"id":"w1","table":{"id":"T"},"tableData":{"table":"","id":"D","data":null},"level":"high",)"
                R"("ruleid":"","fields":null,"type":["over"],"processed":"","time":"2024-03-07T14:05:09+08:00",)"
                R"("alert":true,"status":"","handle":false,"desc":""})");

  WarnRecoverySend r;
  r.ID = {"a", "b"};
  r.Data.Time = "2024-01-01T00:00:00Z";
  EXPECT_EQ(*jsonb::encode(r),
            R"({"id":["a","b"],"data":{"recoveryTime":"2024-01-01T00:00:00Z","recoveryFields":null}})");
}

TEST(EntityWarn, WarnReadsTimeWithZone) {
  auto w = jsonb::decode<Warn>(
      R"({"id":"x","type":["a"],"time":"2024-03-07T14:05:09.25+08:00","fields":[{"id":"t","value":"v"}]})");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(w->Time);
  // The offset is kept along with the moment, here 8 * 3600 = 28800 seconds, so the time is
  // written back in the zone it arrived in. The plain form drops the fraction, and the nano form
  // writes it without trailing zeros.
  EXPECT_EQ(w->Time->offsetSeconds, 8 * 3600);
  EXPECT_EQ(w->Time->formatRFC3339(), "2024-03-07T14:05:09+08:00");
  EXPECT_EQ(w->Time->formatRFC3339Nano(), "2024-03-07T14:05:09.25+08:00");
  ASSERT_EQ(w->Fields.size(), 1u);
  EXPECT_EQ(w->Fields[0].Tag.ID, "t");
  EXPECT_EQ(w->Fields[0].Value, Any("v"));
  // A space in place of the T and a missing zone make the decode fail; no local zone is assumed.
  EXPECT_FALSE(jsonb::decode<Warn>(R"({"time":"2024-03-07 14:05:09"})"));
}

TEST(EntityTimestamp, Forms) {
  using namespace std::chrono;
  auto t = Timestamp::fromUnix(sys_days{2024y / 3 / 7} + 6h + 5min + 9s, 0);
  EXPECT_EQ(t.formatRFC3339(), "2024-03-07T06:05:09Z");
  // Same moment, shown at an offset of -19800 seconds: 06:05:09 less 5:30 is 00:35:09.
  auto minus = Timestamp::fromUnix(t.time, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(minus.formatRFC3339(), "2024-03-07T00:35:09-05:30");
  auto p = Timestamp::parse("2024-03-07T00:35:09-05:30");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, minus);
  auto now = Timestamp::now();
  // The nano form is needed here, because the seconds form would lose the fraction and the parsed
  // value would differ.
  EXPECT_EQ(Timestamp::parse(now.formatRFC3339Nano()).value(), now);
}

// The moment is held in 64-bit nanoseconds: a time outside the years that
// fit would wrap around into another moment (3776 became 1861, say), so it
// is refused, and the edges that do fit read and write back unchanged.
TEST(EntityTimestamp, YearsOutsideTheHeldRangeAreRefused) {
  // Signed 64-bit nanoseconds reach about 292 years either side of 1970, from 21 September 1677 to
  // 11 April 2262. The dates just outside and just inside those days test both edges.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"3776-01-02T03:04:05Z", false}, {"2262-04-12T00:00:00Z", false},        {"1677-09-20T00:00:00Z", false},
      {"0000-01-01T00:00:00Z", false}, {"9999-12-31T23:59:59+99:99", false},   {"2262-04-10T23:59:59.999999999Z", true},
      {"1677-09-22T00:00:00Z", true},  {"2024-03-07T14:05:09.25+08:00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::parse(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      // The accepted texts must already be in the form the formatter writes, with Z for a zero
      // offset and no trailing zeros in the fraction.
      EXPECT_EQ(t->formatRFC3339Nano(), c.text);
      continue;
    }
    EXPECT_EQ(t.error().text(), std::string("parsing time \"") + c.text + "\" as RFC 3339: year out of range");
    // The same refusal has to come through when the time is a member of a decoded document.
    Warn w;
    EXPECT_FALSE(jsonb::decode(std::string(R"({"time":")") + c.text + R"("})", w));
  }
}

TEST(EntityPoint, WritePointForm) {
  WritePoint w;
  w.ID = "d<1>";
  w.Source = "device";
  w.Fields = {{"b", Any(1e21)}, {"a", Any("x&y")}, {"c", Any(1e-7)}};
  w.UnixTime = 1700000000000;
  auto s = jsonb::encode(w);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"id":"d\u003c1\u003e","cid":"","source":"device","fields":{"a":"x\u0026y","b":1e+21,"c":1e-7},)"
                R"("time":1700000000000,"fieldTypes":null})");
}

TEST(EntityPoint, FieldValuesKeepTheirKind) {
  Point p;
  p.ID = "d";
  Field f;
  f.Tag.ID = "t";
  // A float must be written with the shortest digits that identify it as a float; widened to
  // double first, it would show as 0.10000000149011612. The searches below include the closing
  // brace so that extra digits can't slip through.
  f.Value = 0.1f;
  p.Fields.push_back(f);
  // 2 to the power 63 is one more than the largest int64, so it comes out right only if the value
  // stays unsigned.
  f.Value = uint64_t{1} << 63;
  p.Fields.push_back(f);
  // Bytes are written as base64: 01 ab gives "Aas=". The int16 list below stays a list of numbers.
  f.Value = Bytes{1, 0xab};
  p.Fields.push_back(f);
  f.Value = List{Any(int16_t{4660}), Any(int16_t{-1})};
  p.Fields.push_back(f);
  auto s = jsonb::encode(p);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"("value":0.1})"), std::string::npos) << *s;
  EXPECT_NE(s->find(R"("value":9223372036854775808})"), std::string::npos) << *s;
  EXPECT_NE(s->find(R"("value":"Aas="})"), std::string::npos) << *s;
  EXPECT_NE(s->find(R"("value":[4660,-1]})"), std::string::npos) << *s;
  // JSON has no NaN, so one such field makes the whole encode fail.
  p.Fields[0].Value = std::nanf("");
  EXPECT_EQ(jsonb::encode(p).error().text(), "json: unsupported value: NaN");
}

// Numbers from JSON become doubles, so 5 compares equal to Any(5.0), and null becomes an absent
// value that still keeps its key. formatV writes map keys in sorted order.
TEST(EntityAny, FromJsonAsThePlatformReadsIt) {
  Any a = fromJson(nlohmann::json::parse(R"({"n":5,"s":"x","b":true,"l":[1,null],"o":{"k":-2.5},"z":null})"));
  const Dict* d = a.get<Dict>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->at("n"), Any(5.0));
  EXPECT_EQ(d->at("s"), Any("x"));
  EXPECT_EQ(d->at("b"), Any(true));
  EXPECT_EQ(d->at("l"), Any(List{Any(1.0), Any()}));
  EXPECT_TRUE(d->at("z").absent());
  EXPECT_EQ(formatV(a), "map[b:true l:[1 <nil>] n:5 o:map[k:-2.5] s:x z:<nil>]");
  auto j = toJson(a);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["o"]["k"], -2.5);
  EXPECT_EQ(toJson(Any(0.1f)).value().dump(), "0.1");
  EXPECT_FALSE(toJson(Any(List{Any(std::nan(""))})));
}

TEST(EntityPlatform, CommandsAndStartDocument) {
  // The command is raw bytes, so "{}" is sent as the base64 text "e30=" and not as a nested
  // object. An empty command is written as null.
  Command c{"T", "D", "S1", Bytes{'{', '}'}};
  auto s = jsonb::encode(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"table":"T","id":"D","serialNo":"S1","command":"e30="})");
  EXPECT_EQ(jsonb::decode<Command>(*s).value(), c);

  BatchCommand b{"T", {"a", "b"}, "S", {}};
  EXPECT_EQ(*jsonb::encode(b), R"({"table":"T","ids":["a","b"],"serialNo":"S","command":null})");

  // Keys match without regard to case at each level used here: ID, Debug and Id. Debug is
  // optional, so an explicit false differs from a document that doesn't mention it.
  auto inst = jsonb::decode<Instance>(
      R"({"ID":"i","Debug":false,"groupId":"g","tables":[{"id":"A","devices":[{"id":"d1"},{"Id":"d2"}],"x":1}],)"
      R"("device":{"settings":{}}})");
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->ID, "i");
  EXPECT_EQ(inst->Debug, false);
  ASSERT_EQ(inst->Tables.size(), 1u);
  ASSERT_EQ(inst->Tables[0].Devices.size(), 2u);
  EXPECT_EQ(inst->Tables[0].Devices[1].ID, "d2");
  EXPECT_FALSE(jsonb::decode<Instance>(R"({"id":"i"})").value().Debug.has_value());
  auto bad = jsonb::decode<Instance>(R"({"debug":"true"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal string into field Instance.debug of type bool");
}

TEST(EntityPlatform, EventLogTableDataForms) {
  // The data object is written with its keys sorted, and the escaping of < also applies inside it.
  Event e{"T", "D", "E", 1700000000000, nlohmann::json{{"z", 1}, {"a", "<"}}};
  EXPECT_EQ(*jsonb::encode(e),
            R"({"table":"T","id":"D","eventId":"E","time":1700000000000,"data":{"a":"\u003c","z":1}})");
  Log l{"S", "", 5, "d"};
  EXPECT_EQ(*jsonb::encode(l), R"({"serialNo":"S","status":"","time":5,"desc":"d"})");
  TableData t{"T", "R", nlohmann::json::object({{"k", 1.5}})};
  EXPECT_EQ(*jsonb::encode(t), R"({"table":"T","id":"R","data":{"k":1.5}})");
}

}  // namespace
