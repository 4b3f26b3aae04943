#pragma once
// JSON binding for records: each record lists its members once, and the same
// list drives both directions.
//
//   namespace entity {
//   inline constexpr auto jsonFields(jsonb::Type<Table>) {
//     return jsonb::record("Table", jsonb::field("id", "ID", &Table::ID));
//   }
//   }
//
// Reading follows the platform's rules: keys are matched to members without
// regard to case (an exact match wins), unknown keys are ignored, a value of
// the wrong JSON type fails the whole document with a clear text, a missing
// key or null leaves the member as it was (empty), and std::optional members
// stay unset unless the key carries a value. Writing follows json/write.h:
// members in declaration order, maps sorted, no white space, Go's number and
// string forms. Empty vectors, maps and byte strings are written as null,
// the form the platform gives to lists it never filled.
//
// Types other than records, strings, bools, numbers, std::optional,
// std::vector, std::map<std::string, T>, byte strings (std::vector<uint8_t>,
// base64 text) and nlohmann::json plug in by specialising jsonb::Codec.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/json/base64.h"
#include "common/json/forms.h"
#include "common/json/write.h"

namespace jsonb {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class T>
struct Type {};

// ---------------------------------------------------------------------------
// Member lists

template <class C, class M>
struct FieldDesc {
  std::string_view key;   // JSON key
  std::string_view name;  // member name, for texts
  M C::*ptr;
};

// A record whose members appear directly in the enclosing object.
template <class C, class M>
struct EmbedDesc {
  M C::*ptr;
};

template <class... D>
struct RecordDesc {
  std::string_view name;
  std::tuple<D...> members;
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view key, std::string_view name, M C::*ptr) {
  return {key, name, ptr};
}
template <class C, class M>
constexpr EmbedDesc<C, M> embed(M C::*ptr) {
  return {ptr};
}
template <class... D>
constexpr RecordDesc<D...> record(std::string_view name, D... members) {
  return {name, std::tuple<D...>(members...)};
}

template <class T>
concept Bindable = requires {
  jsonFields(Type<T>{});
};

// ---------------------------------------------------------------------------
// Reading and writing state

class ReadCtx {
 public:
  // Records the first failure and returns false, so readers can
  // `return c.typeError(...)`.
  bool typeError(const std::string& what, const std::string& type);
  bool fail(common::Error e);

  const std::optional<common::Error>& error() const { return error_; }

  std::vector<std::string_view> path;  // keys from the document's root
  std::string_view record;             // innermost record being read

 private:
  std::optional<common::Error> error_;
};

struct WriteCtx {
  std::optional<common::Error> error;
  bool unsupported(double v, int bits) {
    if (!error) error = jsonw::unsupportedFloat(v, bits);
    return false;
  }
};

// "string", "number 1.5", "object", ... as texts of type errors name them.
template <class J>
std::string kindOf(const J& j, bool withNumber) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
      return withNumber ? "number " + std::to_string(j.template get<int64_t>()) : "number";
    case nlohmann::json::value_t::number_unsigned:
      return withNumber ? "number " + std::to_string(j.template get<uint64_t>()) : "number";
    case nlohmann::json::value_t::number_float:
      return withNumber ? "number " + gofmt::formatFloat(j.template get<double>(), 'g', -1) : "number";
    default:
      return "value";
  }
}

// Free-form values read the way the platform reads them: every number
// becomes a double.
Json toDynamic(const Json& j);
Json toDynamic(const OrderedJson& j);

// ---------------------------------------------------------------------------
// Codecs

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string typeName() { return "string"; }
  template <class J>
  static bool read(const J& j, std::string& out, ReadCtx& c) {
    if (j.is_string()) {
      out = j.template get_ref<const std::string&>();
      return true;
    }
    if (j.is_null()) return true;
    return c.typeError(kindOf(j, false), typeName());
  }
  static bool write(std::string& out, const std::string& v, WriteCtx&) {
    jsonw::appendJsonString(out, v);
    return true;
  }
};

template <>
struct Codec<bool> {
  static std::string typeName() { return "bool"; }
  template <class J>
  static bool read(const J& j, bool& out, ReadCtx& c) {
    if (j.is_boolean()) {
      out = j.template get<bool>();
      return true;
    }
    if (j.is_null()) return true;
    return c.typeError(kindOf(j, false), typeName());
  }
  static bool write(std::string& out, bool v, WriteCtx&) {
    out += v ? "true" : "false";
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string typeName() {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
  template <class J>
  static bool read(const J& j, T& out, ReadCtx& c) {
    // Only plain integer literals fit an integer member: 1.0, 1e2 and
    // values outside the member's range fail.
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      int64_t v = j.template get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(v);
          return true;
        }
      } else {
        if (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max()) {
          out = static_cast<T>(v);
          return true;
        }
      }
      return c.typeError(kindOf(j, true), typeName());
    }
    if (j.is_number_unsigned()) {
      uint64_t v = j.template get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(v);
        return true;
      }
      return c.typeError(kindOf(j, true), typeName());
    }
    if (j.is_null()) return true;
    return c.typeError(kindOf(j, j.is_number()), typeName());
  }
  static bool write(std::string& out, T v, WriteCtx&) {
    out += std::to_string(v);
    return true;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr int bits = sizeof(T) == 4 ? 32 : 64;
  static std::string typeName() { return bits == 32 ? "float32" : "float64"; }
  template <class J>
  static bool read(const J& j, T& out, ReadCtx& c) {
    if (j.is_number()) {
      double v = j.template get<double>();
      if (!std::isfinite(v) || (bits == 32 && std::fabs(v) > std::numeric_limits<float>::max()))
        return c.typeError(kindOf(j, true), typeName());
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_null()) return true;
    return c.typeError(kindOf(j, false), typeName());
  }
  static bool write(std::string& out, T v, WriteCtx& c) {
    if (!jsonw::appendFloat(out, v, bits)) return c.unsupported(v, bits);
    return true;
  }
};

template <>
struct Codec<Bytes> {
  static std::string typeName() { return "[]uint8"; }
  template <class J>
  static bool read(const J& j, Bytes& out, ReadCtx& c) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_string()) return c.typeError(kindOf(j, false), typeName());
    auto r = base64Decode(j.template get_ref<const std::string&>());
    if (!r) return c.fail(r.error());
    out = std::move(*r);
    return true;
  }
  static bool write(std::string& out, const Bytes& v, WriteCtx&) {
    if (v.empty()) {
      out += "null";
      return true;
    }
    out.push_back('"');
    out += base64Encode(v);
    out.push_back('"');
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string typeName() { return "*" + Codec<T>::typeName(); }
  template <class J>
  static bool read(const J& j, std::optional<T>& out, ReadCtx& c) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::read(j, *out, c);
  }
  static bool write(std::string& out, const std::optional<T>& v, WriteCtx& c) {
    if (!v) {
      out += "null";
      return true;
    }
    return Codec<T>::write(out, *v, c);
  }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::string typeName() { return "[]" + Codec<T>::typeName(); }
  template <class J>
  static bool read(const J& j, std::vector<T>& out, ReadCtx& c) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_array()) return c.typeError(kindOf(j, false), typeName());
    out.clear();
    out.resize(j.size());
    size_t i = 0;
    for (const auto& e : j)
      if (!Codec<T>::read(e, out[i++], c)) return false;
    return true;
  }
  static bool write(std::string& out, const std::vector<T>& v, WriteCtx& c) {
    if (v.empty()) {
      out += "null";
      return true;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (!Codec<T>::write(out, v[i], c)) return false;
    }
    out.push_back(']');
    return true;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string typeName() { return "map[string]" + Codec<T>::typeName(); }
  template <class J>
  static bool read(const J& j, std::map<std::string, T>& out, ReadCtx& c) {
    if (j.is_null()) {
      out.clear();
      return true;
    }
    if (!j.is_object()) return c.typeError(kindOf(j, false), typeName());
    for (auto it = j.begin(); it != j.end(); ++it) {
      T value{};
      if (!Codec<T>::read(it.value(), value, c)) return false;
      out.insert_or_assign(it.key(), std::move(value));
    }
    return true;
  }
  static bool write(std::string& out, const std::map<std::string, T>& v, WriteCtx& c) {
    if (v.empty()) {
      out += "null";
      return true;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      jsonw::appendJsonString(out, k);
      out.push_back(':');
      if (!Codec<T>::write(out, e, c)) return false;
    }
    out.push_back('}');
    return true;
  }
};

// A free-form value: any JSON; numbers are read as doubles.
template <>
struct Codec<Json> {
  static std::string typeName() { return "interface {}"; }
  template <class J>
  static bool read(const J& j, Json& out, ReadCtx&) {
    out = toDynamic(j);
    return true;
  }
  static bool write(std::string& out, const Json& v, WriteCtx& c) {
    auto st = jsonw::append(out, v);
    if (!st) {
      if (!c.error) c.error = st.error();
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Records

namespace detail {

template <class T, class J>
struct Entry {
  std::string_view key;
  std::function<bool(T&, const J&, ReadCtx&)> read;
};

template <class T, class J>
const std::vector<Entry<T, J>>& entries();

template <class T, class J, class M>
void addEntry(std::vector<Entry<T, J>>& out, const FieldDesc<T, M>& f) {
  out.push_back({f.key, [p = f.ptr](T& t, const J& j, ReadCtx& c) { return Codec<M>::read(j, t.*p, c); }});
}

template <class T, class J, class M>
void addEntry(std::vector<Entry<T, J>>& out, const EmbedDesc<T, M>& e) {
  for (const auto& inner : entries<M, J>()) {
    out.push_back({inner.key, [p = e.ptr, r = inner.read](T& t, const J& j, ReadCtx& c) { return r(t.*p, j, c); }});
  }
}

template <class D>
constexpr bool isEmbed = false;
template <class C, class M>
constexpr bool isEmbed<EmbedDesc<C, M>> = true;

template <class T, class J>
std::vector<Entry<T, J>> buildEntries() {
  std::vector<Entry<T, J>> own, promoted;
  std::apply(
      [&](const auto&... d) {
        (([&] {
           if constexpr (isEmbed<std::decay_t<decltype(d)>>)
             addEntry<T, J>(promoted, d);
           else
             addEntry<T, J>(own, d);
         }()),
         ...);
      },
      jsonFields(Type<T>{}).members);
  // A member of the record itself hides a promoted one with the same key.
  for (auto& p : promoted) {
    bool hidden = false;
    for (const auto& o : own) hidden = hidden || o.key == p.key;
    if (!hidden) own.push_back(std::move(p));
  }
  return own;
}

template <class T, class J>
const std::vector<Entry<T, J>>& entries() {
  static const std::vector<Entry<T, J>> table = buildEntries<T, J>();
  return table;
}

template <class T, class J>
const Entry<T, J>* find(const std::vector<Entry<T, J>>& es, std::string_view key) {
  for (const auto& e : es)
    if (e.key == key) return &e;
  for (const auto& e : es)
    if (common::asciiEqualFold(e.key, key)) return &e;
  return nullptr;
}

template <class T>
bool writeMembers(std::string& out, const T& v, bool& first, WriteCtx& c);

template <class T, class M>
bool writeMember(std::string& out, const T& v, const FieldDesc<T, M>& f, bool& first, WriteCtx& c) {
  if (!first) out.push_back(',');
  first = false;
  jsonw::appendJsonString(out, f.key);
  out.push_back(':');
  return Codec<M>::write(out, v.*(f.ptr), c);
}

template <class T, class M>
bool writeMember(std::string& out, const T& v, const EmbedDesc<T, M>& e, bool& first, WriteCtx& c) {
  return writeMembers(out, v.*(e.ptr), first, c);
}

template <class T>
bool writeMembers(std::string& out, const T& v, bool& first, WriteCtx& c) {
  return std::apply([&](const auto&... d) { return (writeMember(out, v, d, first, c) && ...); },
                    jsonFields(Type<T>{}).members);
}

}  // namespace detail

template <Bindable T>
struct Codec<T> {
  static std::string typeName() { return std::string(jsonFields(Type<T>{}).name); }
  template <class J>
  static bool read(const J& j, T& out, ReadCtx& c) {
    if (j.is_null()) return true;
    if (!j.is_object()) return c.typeError(kindOf(j, false), typeName());
    const auto& es = detail::entries<T, J>();
    auto outer = c.record;
    c.record = jsonFields(Type<T>{}).name;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto* e = detail::find(es, it.key());
      if (!e) continue;
      c.path.push_back(e->key);
      bool ok = e->read(out, it.value(), c);
      c.path.pop_back();
      if (!ok) return false;
    }
    c.record = outer;
    return true;
  }
  static bool write(std::string& out, const T& v, WriteCtx& c) {
    out.push_back('{');
    bool first = true;
    if (!detail::writeMembers(out, v, first, c)) return false;
    out.push_back('}');
    return true;
  }
};

// ---------------------------------------------------------------------------
// Entry points

// Parses `text` keeping the document's member order, so that when a key
// appears twice (or in two spellings) the later one wins.
common::Result<OrderedJson> parse(std::string_view text);

// Binds an already parsed document into `out`.
template <class T, class J>
common::Status bind(const J& j, T& out) {
  ReadCtx c;
  if (!Codec<T>::read(j, out, c)) return common::fail(*c.error());
  return {};
}

// Reads `text` into `out`. On failure `out` may be partly filled.
template <class T>
common::Status decode(std::string_view text, T& out) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return jsonb::bind(*doc, out);
}

template <class T>
common::Result<T> decode(std::string_view text) {
  T out{};
  if (auto st = jsonb::decode(text, out); !st) return std::unexpected(st.error());
  return out;
}

template <class T>
common::Status append(std::string& out, const T& v) {
  WriteCtx c;
  if (!Codec<T>::write(out, v, c)) return common::fail(*c.error);
  return {};
}

template <class T>
common::Result<std::string> encode(const T& v) {
  std::string out;
  if (auto st = jsonb::append(out, v); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace jsonb
