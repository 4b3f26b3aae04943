#pragma once
// Go's "%v" and "%+v" of records, lists, maps and optional members, for the
// platform's texts that print whole records. Records are walked through
// their jsonFields lists, so every record that binds to JSON prints too.
// An unset optional member prints "<nil>" and a set one its value (never a
// memory address), so the texts are the same from run to run.
//
// Types outside this header plug in with a free function found by ADL:
//   void appendGoValue(std::string& out, const T& v, bool names);

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/gofmt.h"
#include "common/json/bind.h"

namespace gofmt {

template <class T>
void appendValue(std::string& out, const T& v, bool names);

namespace detail {

template <class T>
constexpr bool isOptional = false;
template <class T>
constexpr bool isOptional<std::optional<T>> = true;
template <class T>
constexpr bool isVector = false;
template <class T, class A>
constexpr bool isVector<std::vector<T, A>> = true;
template <class T>
constexpr bool isMap = false;
template <class K, class V, class C, class A>
constexpr bool isMap<std::map<K, V, C, A>> = true;

template <class T, class M>
void appendMember(std::string& out, const T& v, const jsonb::FieldDesc<T, M>& f, bool names) {
  if (names) out.append(f.name).push_back(':');
  appendValue(out, v.*(f.ptr), names);
}

// An embedded record prints as a member named after its type, as Go does.
template <class T, class M>
void appendMember(std::string& out, const T& v, const jsonb::EmbedDesc<T, M>& e, bool names) {
  if (names) out.append(jsonFields(jsonb::Type<M>{}).name).push_back(':');
  appendValue(out, v.*(e.ptr), names);
}

}  // namespace detail

template <class T>
void appendValue(std::string& out, const T& v, bool names) {
  if constexpr (requires { appendGoValue(out, v, names); }) {
    appendGoValue(out, v, names);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += floatV(static_cast<double>(v), sizeof(T) == sizeof(float) ? 32 : 64);
  } else if constexpr (detail::isOptional<T>) {
    if (v)
      appendValue(out, *v, names);
    else
      out += "<nil>";
  } else if constexpr (detail::isVector<T>) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      appendValue(out, v[i], names);
    }
    out += ']';
  } else if constexpr (detail::isMap<T>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      appendValue(out, k, names);
      out += ':';
      appendValue(out, e, names);
    }
    out += ']';
  } else if constexpr (jsonb::Bindable<T>) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... d) {
          ((out += first ? "" : " ", first = false, detail::appendMember(out, v, d, names)), ...);
        },
        jsonFields(jsonb::Type<T>{}).members);
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no Go text form for this type");
  }
}

// "%+v": records with their member names.
template <class T>
std::string plusV(const T& v) {
  std::string out;
  appendValue(out, v, true);
  return out;
}

// "%v": records without member names.
template <class T>
std::string valueV(const T& v) {
  std::string out;
  appendValue(out, v, false);
  return out;
}

}  // namespace gofmt
