#pragma once
// A device's point, compiled once per configuration: for each tag its value
// rules, its places in the sorted field list and its JSON key already
// escaped, and the fixed parts of the point's "%+v" text already rendered.
// A poll then hands over only the values, and the point's JSON and its
// success line are written by copying the fixed parts and formatting the
// values into buffers the caller keeps from one poll to the next.
//
// A point that arrives whole (an entity::Point handed to WritePoints) is
// written from a plan made on the spot from its fields' tags, so there is
// one writer: the order of fields, the last of equal names winning, the
// "__invalid" and "__invalid__type" fields, the point-value cache and the
// failure texts are all here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "host/entity/any.h"
#include "host/entity/point.h"
#include "host/entity/tag.h"
#include "host/tagvalue/compiled_rules.h"

namespace driver {

class ValueCache;

// True when `s` is empty or made only of Unicode white space (bytes that do
// not form valid UTF-8 are not white space): an id that names no data point.
bool blankId(const std::string& s);

// One tag's value of one poll, without the heap: texts and bytes are views
// of memory the caller keeps for the duration of the call.
struct PointValue {
  enum class Kind : uint8_t {
    Missing,  // not part of the point at all (its block failed, its list was empty)
    Absent,   // part of the point without a value
    Int,
    Uint,
    Float32,
    Float64,
    Bool,
    Text,
    Bytes,
    Other,  // any other kind of value (a reference, a list, a map): converted when written
  };
  Kind kind = Kind::Missing;
  union {
    int64_t i = 0;
    uint64_t u;
    float f32;
    double f64;
    bool b;
    const entity::Any* other;
  };
  std::string_view text;  // Text; Bytes as their raw bytes

  static PointValue missing() { return {}; }
  static PointValue absent() { return of(Kind::Absent); }
  static PointValue ofInt(int64_t v) {
    PointValue p = of(Kind::Int);
    p.i = v;
    return p;
  }
  static PointValue ofUint(uint64_t v) {
    PointValue p = of(Kind::Uint);
    p.u = v;
    return p;
  }
  static PointValue ofFloat(float v) {
    PointValue p = of(Kind::Float32);
    p.f32 = v;
    return p;
  }
  static PointValue ofDouble(double v) {
    PointValue p = of(Kind::Float64);
    p.f64 = v;
    return p;
  }
  static PointValue ofBool(bool v) {
    PointValue p = of(Kind::Bool);
    p.b = v;
    return p;
  }
  static PointValue ofText(std::string_view v) {
    PointValue p = of(Kind::Text);
    p.text = v;
    return p;
  }
  static PointValue ofBytes(std::span<const uint8_t> v) {
    PointValue p = of(Kind::Bytes);
    p.text = {reinterpret_cast<const char*>(v.data()), v.size()};
    return p;
  }
  // The value of an entity::Any, viewing its text or bytes (and the value
  // itself when of another kind), for as long as `v` lives.
  static PointValue ofAny(const entity::Any& v);
  // The same, but none for the kinds a decoded reading never has (lists,
  // maps, references).
  static std::optional<PointValue> view(const entity::Any& v);

 private:
  static PointValue of(Kind k) {
    PointValue p;
    p.kind = k;
    return p;
  }
};

// What one write keeps between polls: the output texts and the working
// room. Owned by the caller (one per poll lane), never shared by two writes
// at once.
struct PointScratch {
  std::string json;  // the point's message
  std::string line;  // the success line, or the point's "%+v" text
  struct Slot {
    // Kept: a text the write made (the hex of bytes, a converted value).
    enum class Kind : uint8_t { Unset, Number, View, Kept } kind = Kind::Unset;
    double number = 0;
    std::string_view view;
    uint32_t at = 0, size = 0;  // Kept: its place in `kept`
  };
  std::vector<Slot> slots;
  std::string kept;
  std::string key;
  std::vector<PointValue> values;  // a whole point's values, when it has no plan of its own
};

class PointPlan {
 public:
  // `tags` in the order the poll run hands their values over. `table` is
  // the point's own table, empty when the writer is to look the device up.
  // Tags with equal rules share their compiled rules through `book` (one
  // per configuration, say); without one, within the device only.
  PointPlan(std::string table, std::string deviceId, std::string cid, std::span<const entity::Tag> tags,
            std::map<std::string, std::string> fieldTypes = {}, tagvalue::RulesBook* book = nullptr);
  // The point of another device with the tags and field types `like` was
  // made from: all but the device's own heads is shared with `like`, so a
  // fleet of devices with one table's tags holds the compiled tags once.
  PointPlan(std::string table, std::string deviceId, std::string cid, const PointPlan& like);
  // The plan of a point that arrives whole, made from its own fields' tags
  // and field types: for writing its JSON only (the "%+v" texts are left
  // out, as nothing writes them for such a point).
  explicit PointPlan(const entity::Point& point);

  const std::string& table() const { return table_; }
  const std::string& deviceId() const { return id_; }
  size_t size() const { return body_->tags.size(); }
  // Whether this point shares its compiled tags with `other`.
  bool sharesTagsWith(const PointPlan& other) const { return body_ == other.body_; }

  // What a write needs from the writer: the resolved table, the cache and
  // the context of its log records.
  struct Env {
    const std::string& table;
    ValueCache& cache;
    const common::Context& ctx;  // the caller's
    std::string_view group;      // the process's group, empty for none
  };

  // The point's JSON message into scratch.json, or why there is none.
  // `values` holds one value per tag, in the plan's order.
  common::Status writeJson(const Env& env, std::span<const PointValue> values, int64_t unixMs,
                           PointScratch& scratch) const;

  // "%+v" of the entity::Point with these values, appended to `out`.
  void appendPointText(std::string& out, std::span<const PointValue> values, int64_t unixMs) const;
  // The success line: "读取并发送消息成功:files=" and the point's text, into
  // scratch.line.
  void writeSuccessLine(std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch) const;
  // The success line as a JSON string, quotes included, into scratch.line:
  // the same bytes as jsonw::appendJsonString of writeSuccessLine's, with
  // every fixed text escaped when the plan was made.
  void writeSuccessJson(std::span<const PointValue> values, int64_t unixMs, PointScratch& scratch) const;

  // The entity::Point the values stand for, with `tags` the plan was made
  // from: what the record writer takes.
  entity::Point toPoint(std::span<const entity::Tag> tags, std::span<const PointValue> values, int64_t unixMs) const;

 private:
  // A piece of text_.
  struct Text {
    uint32_t at = 0, size = 0;
  };
  struct TagPlan {
    tagvalue::CompiledRules rules;
    Text id;
    Text name;
    Text rulesText;                    // " TagValue:… Range:…}" of its "%+v", shared by equal rules
    Text idJson, nameJson, rulesJson;  // the same JSON-escaped (the same piece where nothing is escaped)
    uint32_t source = 0;               // its first field source: value, then __invalid, __invalid__type
    bool blank = false;                // its id names no data point
  };
  // A field name of the sorted list and the sources that may set it, in
  // the order they would be set.
  struct Name {
    Text key;  // JSON-escaped, with ':'
    uint32_t first = 0, count = 0;  // in sources_
  };

  // What follows from the tags and the field types alone.
  struct Body {
    std::string text;  // every tag's id, "%+v" head and JSON key, one after another
    std::vector<TagPlan> tags;
    std::vector<Name> names;
    std::vector<uint32_t> sources;
    uint32_t sourceCount = 0;
    std::map<std::string, std::string> fieldTypes;
    std::string jsonFieldTypes;  // null or the object
    std::string textTail;        // " FieldTypes:map[…]}"
    std::string textTailJson;    // the same JSON-escaped
    Text keep(std::string_view s);
    // `raw` JSON-escaped: `raw` itself where nothing needs escaping.
    Text keepEscaped(Text raw);
  };

  std::string_view text(Text t) const { return std::string_view(body_->text).substr(t.at, t.size); }
  // The body from the tags (`tagAt(i)` for i < n); the "%+v" texts only
  // `withTexts`.
  template <class TagAt>
  void compile(size_t n, TagAt tagAt, std::map<std::string, std::string> fieldTypes, tagvalue::RulesBook* book,
               bool withTexts);
  // jsonHead_ and (withTexts) textHead_, from the device's own fields.
  void makeHeads(bool withTexts);
  // "%+v" of the point (Json false) or the same JSON-escaped (true).
  template <bool Json>
  void appendText(std::string& out, std::span<const PointValue> values, int64_t unixMs) const;

  void setField(PointScratch& s, uint32_t source, double v) const;
  // `value` converted by the platform's rules for a value without a type;
  // false, after `failed(why)`, when it cannot be.
  template <class Failed>
  bool setConverted(PointScratch& s, uint32_t source, const entity::Any& value, Failed failed) const;
  // False, with the failure, for a number JSON cannot carry.
  bool appendFields(std::string& out, const PointScratch& s, std::optional<common::Error>& failure) const;

  std::string table_, id_, cid_;
  std::shared_ptr<const Body> body_;
  std::string jsonHead_;  // {"id":…,"cid":…,"source":"device","fields":{
  std::string textHead_;  // {Table:… ID:… CID:… Fields:[
  // textHead_ JSON-escaped; empty where escaping leaves it as it is (nearly
  // every device), so that it costs no room then.
  std::string textHeadJson_;
};

}  // namespace driver
