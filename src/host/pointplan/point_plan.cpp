// The compiled point: the plan made from the tags, and the point's JSON
// written from the plan and one poll's values.
#include "host/pointplan/point_plan.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "common/gofmt.h"
#include "common/hex.h"
#include "common/govalue.h"
#include "common/json/forms.h"
#include "host/pointplan/value_cache.h"
#include "host/entity/point.h"
#include "host/numberx/convert.h"
#include "logger/logger.h"

namespace driver {

namespace {

// The three fields a tag may set, in the order they are set.
enum FieldRole : uint32_t { kValue = 0, kInvalid = 1, kInvalidType = 2 };

// The double a float32 reading publishes as: its shortest text read back.
double plainFloat(float v) {
  // 0.1f becomes the text "0.1" and then the double 0.1; a direct cast would publish
  // 0.10000000149011612.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  // Negative zero compares equal to 0, so it is published as plain 0.
  return d == 0 ? 0.0 : d;
}

// The log records of one write, their logger made only when one is written.
class WriteLog {
 public:
  WriteLog(const PointPlan::Env& env, const std::string& device) : env_(env), device_(device) {}

  const logger::Logger& L() {
    if (!log_) log_ = logger::WithContext(context());
    return *log_;
  }
  void absent() { L().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", env_.table, device_); }
  void blank() { L().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", env_.table, device_); }
  void notFinite(std::string_view id, double v) {
    L().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", env_.table, device_, id,
               gofmt::floatF(v));
  }
  void notConverted(std::string_view id, const common::Error& why) {
    // Built anew for each failure, since the context carries that one error and the logger kept in
    // log_ must not.
    logger::WithContext(logger::NewErrorContext(context(), why))
        .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", env_.table, device_, id);
  }

 private:
  // The caller's context with the table and the group.
  const common::Context& context() {
    if (!ctx_) {
      ctx_ = logger::NewTableContext(env_.ctx, env_.table);
      if (!env_.group.empty()) ctx_ = logger::NewGroupContext(*ctx_, std::string(env_.group));
    }
    return *ctx_;
  }

  // Both are references, so the log must not outlive the Env and the device id it was made with.
  const PointPlan::Env& env_;
  const std::string& device_;
  std::optional<common::Context> ctx_;
  std::optional<logger::Logger> log_;
};

// White space as Unicode counts it: the ASCII controls and space, NEL,
// no-break space and the space separators. Ids come from configuration typed
// by people, often with an input method that produces U+3000 or U+00A0.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Decodes one UTF-8 character at a time and gives up at the first that is malformed or not white
// space; an empty string never enters the loop and counts as blank.
bool blankId(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    char32_t r;
    size_t n;
    if (*p < 0x80) {
      r = *p;
      n = 1;
    } else if ((*p & 0xE0) == 0xC0) {
      r = *p & 0x1F;
      n = 2;
    } else if ((*p & 0xF0) == 0xE0) {
      r = *p & 0x0F;
      n = 3;
    } else {
      // Stray continuation bytes and leads of four-byte forms end here. No rune in isSpaceRune
      // lies above U+3000, so three bytes are enough.
      return false;
    }
    // A character cut off by the end of the string must be caught before the loop below reads its
    // missing bytes.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // For E3 80 80, r goes from 0x3 to 0xC0 to 0x3000, the ideographic space.
      r = (r << 6) | (p[i] & 0x3F);
    }
    // Overlong forms are not valid UTF-8: C0 A0 would otherwise decode to 0x20 and pass as a
    // space.
    if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800)) return false;
    if (!isSpaceRune(r)) return false;
    p += n;
  }
  return true;
}

std::optional<PointValue> PointValue::view(const entity::Any& v) {
  // An empty Any comes back as Absent, not as nullopt; nullopt is kept for the kinds that need
  // converting.
  PointValue p = ofAny(v);
  if (p.kind == Kind::Other) return std::nullopt;
  return p;
}

PointValue PointValue::ofAny(const entity::Any& v) {
  return std::visit(
      [&v](const auto& x) -> PointValue {
        using T = std::decay_t<decltype(x)>;
        // The order of the branches matters: bool is an integral type too, so it has to be taken
        // out before the integer branches, or true would be read as a number and go through the
        // tag's rules.
        if constexpr (std::is_same_v<T, std::monostate>)
          return absent();
        else if constexpr (std::is_same_v<T, bool>)
          return ofBool(x);
        else if constexpr (std::is_same_v<T, float>)
          return ofFloat(x);
        else if constexpr (std::is_same_v<T, double>)
          return ofDouble(x);
        else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
          return ofInt(x);
        else if constexpr (std::is_integral_v<T>)
          return ofUint(x);
        else if constexpr (std::is_same_v<T, std::string>)
          return ofText(x);
        else if constexpr (std::is_same_v<T, entity::Bytes>)
          return ofBytes(x);
        else {
          PointValue p = of(Kind::Other);
          // Points at the whole Any, not at the visited alternative, because setConverted and
          // toPoint need the Any itself.
          p.other = &v;
          return p;
        }
      },
      v.storage());
}

template <class TagAt>
void PointPlan::compile(size_t n, TagAt tagAt, std::map<std::string, std::string> fieldTypes,
                        tagvalue::RulesBook* book, bool withTexts) {
  tagvalue::RulesBook own;
  if (!book) book = &own;
  auto body = std::make_shared<Body>();
  Body& b = *body;
  b.fieldTypes = std::move(fieldTypes);
  // Every name a tag may set, with the source that sets it; sources are
  // numbered in the order the writer sets them.
  struct Candidate {
    std::string_view name;
    std::string own;  // the name when it is not the id itself
    uint32_t source;
  };
  // An id is viewed in the caller's tag, so the tags must stay in place until compile returns. The
  // two derived names have no such home and are held in `own`.
  std::vector<Candidate> candidates;
  std::unordered_map<std::string, std::pair<Text, Text>> rulesTexts;  // as it reads, escaped
  b.tags.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const entity::Tag& t = tagAt(i);
    const Text id = b.keep(t.ID);
    // The source number is three times the tag's index: tag 2 owns sources 6 (value), 7
    // (__invalid) and 8 (__invalid__type). writeJson uses the same numbers as indexes into its
    // slots.
    TagPlan p{book->rulesOf(t), id, {}, {}, {}, {}, {}, b.sourceCount, blankId(t.ID)};
    if (withTexts) {
      // "{ID:<id> Name:<name>" and the rest, the same for equal rules.
      std::string rest = gofmt::plusV(t).substr(4 + t.ID.size() + 6 + t.Name.size());
      // The first tag with a given text stores it, raw and escaped; later tags with the same text
      // take over the same two pieces.
      auto [known, fresh] = rulesTexts.try_emplace(rest);
      if (fresh) {
        const Text raw = b.keep(rest);
        known->second = {raw, b.keepEscaped(raw)};
      }
      p.name = b.keep(t.Name);
      std::tie(p.rulesText, p.rulesJson) = known->second;
      p.idJson = b.keepEscaped(id);
      p.nameJson = b.keepEscaped(p.name);
    }
    // Advances by three for a blank tag or one without a Range as well, which keeps the numbering
    // regular; their unused slots simply have no name that refers to them.
    b.sourceCount += 3;
    // A blank id gets no name in the list, matching writeJson, which logs such a tag and skips its
    // value.
    if (!p.blank) {
      candidates.push_back({t.ID, {}, p.source + kValue});
      if (t.Range) {
        candidates.push_back({{}, t.ID + "__invalid", p.source + kInvalid});
        candidates.push_back({{}, t.ID + "__invalid__type", p.source + kInvalidType});
      }
    }
    b.tags.push_back(std::move(p));
  }
  // The candidates stay where they are from here on; their order by name
  // is a list of their places.
  std::vector<uint32_t> order(candidates.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    // An empty name marks a derived one, as blank ids were never added. The view is taken only now
    // because growing the vector moves its strings, and a short string keeps its characters inside
    // the object, so an earlier view would dangle.
    if (candidates[i].name.empty()) candidates[i].name = candidates[i].own;
  }
  // The sort must be stable: candidates were added in source order, and equal names have to keep
  // it for the last source to win in appendFields.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return candidates[x].name < candidates[y].name; });
  std::string key;
  for (size_t i = 0; i < order.size();) {
    const std::string_view name = candidates[order[i]].name;
    Name nm;
    key.clear();
    jsonw::appendJsonString(key, name);
    key.push_back(':');
    nm.key = b.keep(key);
    nm.first = static_cast<uint32_t>(b.sources.size());
    size_t j = i;
    // Gathers the run of equal names into one entry. Two tags with the id "a" have the sources 0
    // and 3, which become a single Name with count 2, so the key appears once in the JSON. A tag
    // whose id is itself "a__invalid" joins the derived name of "a" in the same way.
    for (; j < order.size() && candidates[order[j]].name == name; ++j) b.sources.push_back(candidates[order[j]].source);
    nm.count = static_cast<uint32_t>(j - i);
    b.names.push_back(nm);
    i = j;
  }

  // An empty map is written as null and not as {}.
  if (b.fieldTypes.empty()) {
    b.jsonFieldTypes = "null";
  } else {
    b.jsonFieldTypes = "{";
    bool first = true;
    for (const auto& [k, v] : b.fieldTypes) {
      if (!first) b.jsonFieldTypes += ',';
      first = false;
      jsonw::appendJsonString(b.jsonFieldTypes, k);
      b.jsonFieldTypes += ':';
      jsonw::appendJsonString(b.jsonFieldTypes, v);
    }
    b.jsonFieldTypes += '}';
  }
  if (withTexts) {
    b.textTail = " FieldTypes:" + gofmt::plusV(b.fieldTypes) + "}";
    jsonw::appendJsonStringContent(b.textTailJson, b.textTail);
    b.text.shrink_to_fit();
    b.tags.shrink_to_fit();
    b.names.shrink_to_fit();
    b.sources.shrink_to_fit();
  }
  // From here on the body is const, which lets the plans of several devices share it without a
  // lock.
  body_ = std::move(body);
}

PointPlan::PointPlan(std::string table, std::string deviceId, std::string cid, std::span<const entity::Tag> tags,
                     std::map<std::string, std::string> fieldTypes, tagvalue::RulesBook* book)
    : table_(std::move(table)), id_(std::move(deviceId)), cid_(std::move(cid)) {
  compile(
      tags.size(), [&](size_t i) -> const entity::Tag& { return tags[i]; }, std::move(fieldTypes), book, true);
  makeHeads(true);
}

PointPlan::PointPlan(const entity::Point& point) : table_(point.Table), id_(point.ID), cid_(point.CID) {
  compile(
      point.Fields.size(), [&](size_t i) -> const entity::Tag& { return point.Fields[i].Tag; }, point.FieldTypes,
      nullptr, false);
  makeHeads(false);
}

PointPlan::PointPlan(std::string table, std::string deviceId, std::string cid, const PointPlan& like)
    : table_(std::move(table)), id_(std::move(deviceId)), cid_(std::move(cid)), body_(like.body_) {
  // textHead_ starts with "{Table:" whenever it is made, so an empty one means that `like` was
  // compiled without texts and its body has none to offer.
  makeHeads(!like.textHead_.empty());
}

void PointPlan::makeHeads(bool withTexts) {
  jsonHead_ = "{\"id\":";
  jsonw::appendJsonString(jsonHead_, id_);
  jsonHead_ += ",\"cid\":";
  jsonw::appendJsonString(jsonHead_, cid_);
  jsonHead_ += ",\"source\":\"device\",\"fields\":{";
  if (!withTexts) return;
  jsonHead_.shrink_to_fit();
  textHead_ = "{Table:" + table_ + " ID:" + id_ + " CID:" + cid_ + " Fields:[";
  std::string escaped;
  jsonw::appendJsonStringContent(escaped, textHead_);
  if (escaped.size() != textHead_.size()) textHeadJson_ = std::move(escaped);  // escaping only ever lengthens
}

PointPlan::Text PointPlan::Body::keep(std::string_view s) {
  // A piece is an offset and a size, not a view, since later appends may move the buffer. The
  // 32-bit fields limit the whole text to 4 GiB.
  Text t{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(s.size())};
  text.append(s);
  return t;
}

PointPlan::Text PointPlan::Body::keepEscaped(Text raw) {
  // Escaped into a string of its own: the source is a view of `text`, which keep may reallocate
  // while appending.
  std::string escaped;
  jsonw::appendJsonStringContent(escaped, std::string_view(text).substr(raw.at, raw.size));
  if (escaped.size() == raw.size) return raw;  // escaping only ever lengthens
  return keep(escaped);
}

void PointPlan::setField(PointScratch& s, uint32_t source, double v) const {
  auto& slot = s.slots[source];
  slot.kind = PointScratch::Slot::Kind::Number;
  slot.number = v;
}

template <class Failed>
bool PointPlan::setConverted(PointScratch& s, uint32_t source, const entity::Any& value, Failed failed) const {
  // A conversion may yield a double or a string. Any other result goes to `failed` and leaves the
  // slot unset, so the field is left out while the rest of the point is still written.
  auto converted = numberx::GetValueByType("", value);
  if (!converted) {
    failed(converted.error());
    return false;
  }
  if (const auto* d = converted->get<double>()) {
    setField(s, source, *d);
    return true;
  }
  const auto* text = converted->get<std::string>();
  if (!text) {
    failed(common::Error("unexpected converted kind"));
    return false;
  }
  auto& slot = s.slots[source];
  slot.kind = PointScratch::Slot::Kind::Kept;
  // The place is noted before the append and stored as an offset, because a later value may make
  // `kept` grow and move.
  slot.at = static_cast<uint32_t>(s.kept.size());
  s.kept += *text;
  slot.size = static_cast<uint32_t>(text->size());
  return true;
}

common::Status PointPlan::writeJson(const Env& env, std::span<const PointValue> values, int64_t unixMs,
                                    PointScratch& s) const {
  using Kind = PointValue::Kind;
  using SlotKind = PointScratch::Slot::Kind;
  if (id_.empty()) return common::fail("设备id为空");
  // Surplus values are ignored, and tags beyond the last value are treated like missing ones.
  const size_t n = std::min(values.size(), body_->tags.size());
  bool any = false;
  // One Absent value is enough to pass this check, though it sets no field; a point made only of
  // such values fails further down, where `set` is still false.
  for (size_t i = 0; i < n && !any; ++i) any = values[i].kind != Kind::Missing;
  if (!any) return common::fail("采集数据有空值");

  // Every slot goes back to Unset while the vector keeps its room. A slot left from the previous
  // poll would publish an old value for a tag that has none now.
  s.slots.assign(body_->sourceCount, PointScratch::Slot{});
  s.kept.clear();
  WriteLog log(env, id_);
  bool set = false;
  for (size_t i = 0; i < n; ++i) {
    const PointValue& v = values[i];
    const TagPlan& t = body_->tags[i];
    if (v.kind == Kind::Missing) continue;
    if (v.kind == Kind::Absent) {
      log.absent();
      continue;
    }
    if (t.blank) {
      log.blank();
      continue;
    }
    std::optional<tagvalue::Reading> reading;
    switch (v.kind) {
      case Kind::Int:
        // Without rules the value goes straight to its slot, with no key built and no access to
        // the cache.
        if (t.rules.none()) {
          // A double holds integers exactly up to 2^53; beyond that the value is rounded, so
          // 9007199254740993 is published as 9007199254740992.
          setField(s, t.source + kValue, static_cast<double>(v.i));
          set = true;
          continue;
        }
        reading = tagvalue::Reading::ofInt(v.i);
        break;
      case Kind::Uint:
        if (t.rules.none()) {
          setField(s, t.source + kValue, static_cast<double>(v.u));
          set = true;
          continue;
        }
        reading = tagvalue::Reading::ofUint(v.u);
        break;
      case Kind::Float32:
        // JSON has no NaN or infinity. Dropping the reading here costs one field, whereas letting
        // it reach appendFields would fail the whole point.
        if (!std::isfinite(v.f32)) {
          log.notFinite(text(t.id), v.f32);
          continue;
        }
        if (t.rules.none()) {
          setField(s, t.source + kValue, plainFloat(v.f32));
          set = true;
          continue;
        }
        reading = tagvalue::Reading::ofFloat(v.f32);
        break;
      case Kind::Float64:
        if (!std::isfinite(v.f64)) {
          log.notFinite(text(t.id), v.f64);
          continue;
        }
        if (t.rules.none()) {
          // Turns -0.0 into 0.0, as plainFloat does for the narrower type.
          setField(s, t.source + kValue, v.f64 == 0 ? 0.0 : v.f64);
          set = true;
          continue;
        }
        reading = tagvalue::Reading::ofDouble(v.f64);
        break;
      case Kind::Bool:
        // Published as a number, 1 or 0, whatever rules the tag has.
        setField(s, t.source + kValue, v.b ? 1.0 : 0.0);
        set = true;
        continue;
      case Kind::Text: {
        auto& slot = s.slots[t.source + kValue];
        slot.kind = SlotKind::View;
        // The slot views the caller's memory, so the text has to stay valid until appendFields has
        // copied it into the JSON.
        slot.view = v.text;
        set = true;
        continue;
      }
      case Kind::Bytes: {
        auto& slot = s.slots[t.source + kValue];
        slot.kind = SlotKind::Kept;
        slot.at = static_cast<uint32_t>(s.kept.size());
        s.kept += "hex__";
        common::appendHex(s.kept, v.text);
        // Two bytes give a size of 9: five characters of prefix and two hex digits for each byte.
        slot.size = static_cast<uint32_t>(s.kept.size() - slot.at);
        set = true;
        continue;
      }
      case Kind::Other:
        // Set as the platform's conversion gives it, without the rules.
        if (setConverted(s, t.source + kValue, *v.other, [&](const common::Error& why) {
              log.notConverted(text(t.id), why);
            }))
          set = true;
        continue;
      case Kind::Missing:
      // Both kinds were dealt with at the top of the loop; they are listed so that the switch
      // covers every Kind.
      case Kind::Absent:
        continue;
    }
    // Uses the resolved table from env, not table_, which may be empty. Table "t", device "d" and
    // tag "a" give the key "t__d__a".
    s.key.assign(env.table).append("__").append(id_).append("__").append(text(t.id));
    // The rules see the reading together with what the cache holds for this tag. The value, the
    // invalid raw number and the invalid type are then checked separately, so one reading can set
    // up to three fields.
    const tagvalue::Verdict r = t.rules.apply(*reading, env.cache.load(s.key));
    if (r.value) {
      setField(s, t.source + kValue, *r.value);
      set = true;
      // Stored only when the verdict asks for it; otherwise the next write of this tag finds the
      // cache entry as it was.
      if (r.save) env.cache.store(s.key, *r.value);
    }
    if (r.invalidRaw) {
      setField(s, t.source + kInvalid, *r.invalidRaw);
      set = true;
    }
    if (!r.invalidType.empty()) {
      auto& slot = s.slots[t.source + kInvalidType];
      slot.kind = SlotKind::View;
      slot.view = r.invalidType;
      set = true;
    }
  }
  if (!set) return common::fail("数据点为空值");

  std::string& out = s.json;
  out.assign(jsonHead_);
  std::optional<common::Error> failure;
  // On failure scratch.json is left holding a half-written message, so the returned status has to
  // be checked before it is used.
  if (!appendFields(out, s, failure)) return std::unexpected(*failure);
  out += "},\"time\":";
  // The longest int64_t, the minimum, takes 20 characters with its sign, so to_chars cannot run
  // out of room.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, unixMs).ptr);
  out += ",\"fieldTypes\":";
  out += body_->jsonFieldTypes;
  out += '}';
  // Asked first so that a write with debug records off does not make the logger just for this
  // line.
  if (logger::Enabled(logger::RecordLevel::Debug))
    log.L().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", env.table, id_, out);
  return {};
}

// Walks the names in their sorted order, which fixes the order of the fields whatever the order of
// the tags.
bool PointPlan::appendFields(std::string& out, const PointScratch& s, std::optional<common::Error>& failure) const {
  using SlotKind = PointScratch::Slot::Kind;
  bool first = true;
  for (const Name& name : body_->names) {
    // The last source that set the name wins.
    const PointScratch::Slot* slot = nullptr;
    // Counts down from the last source; the test comes before the decrement, so the unsigned k
    // stops at 0 and does not wrap. With the sources 0 and 3 it tries slot 3 and falls back to
    // slot 0 if that is unset.
    for (uint32_t k = name.count; k-- > 0;) {
      const auto& candidate = s.slots[body_->sources[name.first + k]];
      if (candidate.kind != SlotKind::Unset) {
        slot = &candidate;
        break;
      }
    }
    // A name that no source set is left out altogether, not written as null.
    if (!slot) continue;
    if (!first) out += ',';
    first = false;
    out += text(name.key);
    switch (slot->kind) {
      case SlotKind::Number:
        // A number from setConverted has had no check for NaN or infinity, so this can still fail,
        // and then the whole message is given up.
        if (!jsonw::appendFloat(out, slot->number)) {
          failure = jsonw::unsupportedFloat(slot->number);
          return false;
        }
        break;
      case SlotKind::View:
        jsonw::appendJsonString(out, slot->view);
        break;
      case SlotKind::Kept:
        jsonw::appendJsonString(out, std::string_view(s.kept).substr(slot->at, slot->size));
        break;
      case SlotKind::Unset:
        break;
    }
  }
  return true;
}

// Keeps the values as they were read: no rules, no cache, no -0.0 clean-up, and blank ids are not
// dropped as they are in writeJson. Tags and values are matched by index, so `tags` must be in the
// plan's order.
entity::Point PointPlan::toPoint(std::span<const entity::Tag> tags, std::span<const PointValue> values,
                                 int64_t unixMs) const {
  entity::Point p;
  p.Table = table_;
  p.ID = id_;
  p.CID = cid_;
  p.UnixTime = unixMs;
  p.FieldTypes = body_->fieldTypes;
  const size_t n = std::min({values.size(), body_->tags.size(), tags.size()});
  for (size_t i = 0; i < n; ++i) {
    const PointValue& v = values[i];
    entity::Any a;
    switch (v.kind) {
      // Skips the field entirely, while Absent below still adds the tag with an empty Any.
      case PointValue::Kind::Missing:
        continue;
      case PointValue::Kind::Absent:
        break;
      case PointValue::Kind::Int:
        a = v.i;
        break;
      case PointValue::Kind::Uint:
        a = v.u;
        break;
      case PointValue::Kind::Float32:
        a = v.f32;
        break;
      case PointValue::Kind::Float64:
        a = v.f64;
        break;
      case PointValue::Kind::Bool:
        a = v.b;
        break;
      case PointValue::Kind::Text:
        // Texts and bytes are copied, so the point may outlive the buffers the values view.
        a = std::string(v.text);
        break;
      case PointValue::Kind::Bytes:
        a = entity::Bytes(v.text.begin(), v.text.end());
        break;
      case PointValue::Kind::Other:
        a = *v.other;
        break;
    }
    p.Fields.push_back({tags[i], std::move(a)});
  }
  return p;
}

}  // namespace driver
