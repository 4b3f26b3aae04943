/*
 * Converts a dynamic value to and from JSON and to display text, recursing through lists,
 * dictionaries and references. Reading builds the value from a parsed document. Three visitors
 * over the same variant do the rest: one builds a JSON tree, one appends JSON text straight to a
 * buffer, one produces the "%v" form. The tree builder finishes its walk after an error and
 * reports it at the end, while the text writer stops at the first nested write that returns false.
 * The display form has no failure result.
 */
#include "host/entity/any.h"

#include "common/gofmt.h"
#include "common/json/write.h"

namespace entity {

namespace {

// A template because json and ordered_json are distinct types. The order of an ordered_json is not
// kept, since Dict sorts by key: {"b":1,"a":2} is held as a, b.
template <class J>
Any fromJsonT(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Any(j.template get<bool>());
    case nlohmann::json::value_t::string:
      return Any(j.template get<std::string>());
    // Integers take the double path too, so beyond 2^53 they are rounded: 9007199254740993 becomes
    // 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Any(j.template get<double>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJsonT(e));
      return Any(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Dict d;
      for (auto it = j.begin(); it != j.end(); ++it) d.insert_or_assign(it.key(), fromJsonT(it.value()));
      return Any(std::move(d));
    }
    case nlohmann::json::value_t::binary: {
      const auto& b = j.get_binary();
      return Any(Bytes(b.begin(), b.end()));
    }
    // Null ends here and becomes the absent value.
    default:
      return Any();
  }
}

// Nested visits pass *this on, so the whole walk shares one `err`.
struct ToJson {
  std::optional<common::Error>& err;
  nlohmann::json operator()(std::monostate) const { return nullptr; }
  nlohmann::json operator()(bool b) const { return b; }
  nlohmann::json operator()(float f) const { return floating(f, 32); }
  nlohmann::json operator()(double d) const { return floating(d, 64); }
  nlohmann::json operator()(const std::string& s) const { return s; }
  nlohmann::json operator()(const Bytes& b) const { return jsonb::base64Encode(b); }
  nlohmann::json operator()(const List& l) const {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : l) a.push_back(std::visit(*this, e.storage()));
    return a;
  }
  nlohmann::json operator()(const Dict& d) const {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, e] : d) o[k] = std::visit(*this, e.storage());
    return o;
  }
  nlohmann::json operator()(const Ref& r) const { return r ? std::visit(*this, r->storage()) : nlohmann::json(); }
  // Takes the integer kinds, as the exact non-template overloads win for the others. Signedness
  // survives, so the largest uint64_t stays a positive number.
  template <class I>
  nlohmann::json operator()(I i) const {
    return i;
  }
  nlohmann::json floating(double d, int bits) const {
    if (!std::isfinite(d)) {
      // Keeps the first error only. The null returned next is a placeholder that toJson discards.
      if (!err) err = jsonw::unsupportedFloat(d, bits);
      return nullptr;
    }
    // A float32 keeps its short decimal form (0.1f is 0.1, not 0.10000000149).
    if (bits == 32) return std::stod(gofmt::formatFloat(d, 'g', -1, 32));
    return d;
  }
};

// Nothing is rolled back on false: `out` keeps whatever was appended before the failing element.
struct Writer {
  std::string& out;
  jsonb::WriteCtx& c;
  bool operator()(std::monostate) const {
    out += "null";
    return true;
  }
  bool operator()(bool b) const {
    out += b ? "true" : "false";
    return true;
  }
  bool operator()(float f) const { return jsonb::Codec<float>::write(out, f, c); }
  bool operator()(double d) const { return jsonb::Codec<double>::write(out, d, c); }
  bool operator()(const std::string& s) const { return jsonb::Codec<std::string>::write(out, s, c); }
  bool operator()(const Bytes& b) const {
    // Base64 text holds no character that JSON escapes, so plain quotes are enough.
    out.push_back('"');
    out += jsonb::base64Encode(b);
    out.push_back('"');
    return true;
  }
  bool operator()(const List& l) const {
    out.push_back('[');
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out.push_back(',');
      if (!std::visit(*this, l[i].storage())) return false;
    }
    out.push_back(']');
    return true;
  }
  bool operator()(const Dict& d) const {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : d) {
      if (!first) out.push_back(',');
      first = false;
      jsonw::appendJsonString(out, k);
      out.push_back(':');
      if (!std::visit(*this, e.storage())) return false;
    }
    out.push_back('}');
    return true;
  }
  bool operator()(const Ref& r) const {
    if (!r) {
      out += "null";
      return true;
    }
    return std::visit(*this, r->storage());
  }
  template <class I>
  bool operator()(I i) const {
    // std::to_string promotes an int8_t to int, so 65 is written as 65 and not as the letter A.
    out += std::to_string(i);
    return true;
  }
};

// Strings are neither quoted nor escaped, so the text cannot be parsed back: a list of 1 and "a b"
// gives [1 a b].
struct TextV {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(float f) const { return gofmt::floatV(f, 32); }
  std::string operator()(double d) const { return gofmt::floatV(d, 64); }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(const Bytes& b) const { return gofmt::bytesV(b); }
  std::string operator()(const List& l) const {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) s.push_back(' ');
      s += std::visit(*this, l[i].storage());
    }
    return s + "]";
  }
  std::string operator()(const Dict& d) const {
    std::string s = "map[";
    bool first = true;
    for (const auto& [k, e] : d) {
      if (!first) s.push_back(' ');
      first = false;
      s += k + ":" + std::visit(*this, e.storage());
    }
    return s + "]";
  }
  std::string operator()(const Ref& r) const {
    // A reference prints as an address; the value is what a reader needs.
    return r ? "&" + std::visit(*this, r->storage()) : "<nil>";
  }
  template <class I>
  std::string operator()(I i) const {
    return std::to_string(i);
  }
};

}  // namespace

// Kinds must match before values are compared: an int32_t 1 differs from a double 1.0. Lists and
// dictionaries come back here for each element pair they compare.
bool Any::operator==(const Any& o) const {
  if (v_.index() != o.v_.index()) return false;
  // References compare by target, because shared_ptr equality would compare addresses. The index
  // check above guarantees that `o` holds a Ref too. A null reference equals only another null
  // one.
  if (auto r = get<Ref>()) {
    const Ref& q = *o.get<Ref>();
    if (!*r || !q) return !*r && !q;
    return **r == *q;
  }
  return v_ == o.v_;
}

Any fromJson(const nlohmann::json& j) { return fromJsonT(j); }
Any fromJson(const nlohmann::ordered_json& j) { return fromJsonT(j); }

common::Result<nlohmann::json> toJson(const Any& v) {
  std::optional<common::Error> err;
  nlohmann::json j = std::visit(ToJson{err}, v.storage());
  // Checked after the visit, since the tree may contain placeholder nulls.
  if (err) return common::fail(*err);
  return j;
}

std::string formatV(const Any& v) { return std::visit(TextV{}, v.storage()); }

}  // namespace entity

namespace jsonb {

bool Codec<entity::Any>::write(std::string& out, const entity::Any& v, WriteCtx& c) {
  return std::visit(entity::Writer{out, c}, v.storage());
}

}  // namespace jsonb
