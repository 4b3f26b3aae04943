/*
 * Writes a free-form JSON value as text in one recursive walk over its type tags, appending to the
 * caller's string as it goes. Both value types run through the same templates, so they follow the
 * same rules. A float that cannot be written stops the walk: false passes up through every level,
 * and the number left in `bad` becomes the error text. append leaves the partial text in the
 * caller's string, while encode drops it.
 */
#include "common/json/write.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/json/base64.h"
#include "common/json/forms.h"

namespace jsonw {

namespace {

// Declared ahead because values and objects call each other; each level of nesting is one more
// level of recursion.
template <class J>
bool appendValue(std::string& out, const J& v, double& bad);

template <class J>
bool appendObject(std::string& out, const J& v, double& bad) {
  // nlohmann::json keeps its members sorted already; ordered_json keeps
  // insertion order, so its keys are sorted here.
  std::vector<std::pair<std::string_view, const J*>> members;
  members.reserve(v.size());
  // Only views and pointers into `v` are collected, so sorting copies neither keys nor values.
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), &it.value());
  if constexpr (!std::is_same_v<J, nlohmann::json>) {
    // string_view compares bytes as unsigned, so "B" (0x42) comes before "a" (0x61), and non-ASCII
    // keys follow all ASCII ones.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, key);
    out.push_back(':');
    if (!appendValue(out, *value, bad)) return false;
  }
  out.push_back('}');
  return true;
}

template <class J>
bool appendValue(std::string& out, const J& v, double& bad) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no JSON form of its own and is written as null.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (!appendFloat(out, d)) {
        // The only place that sets `bad`; it means something only when false is returned.
        bad = d;
        return false;
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      appendJsonString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::binary: {
      // Byte strings travel as base64 text, as the platform writes []byte.
      const auto& b = v.get_binary();
      // The base64 alphabet holds nothing that JSON escapes, so plain quotes are enough.
      out.push_back('"');
      out += jsonb::base64Encode(b);
      out.push_back('"');
      return true;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, e, bad)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object:
      return appendObject(out, v, bad);
  }
  return true;
}

template <class J>
common::Status appendAny(std::string& out, const J& v) {
  double bad = 0;
  if (!appendValue(out, v, bad)) return common::fail(unsupportedFloat(bad));
  return {};
}

}  // namespace

common::Status append(std::string& out, const nlohmann::json& v) { return appendAny(out, v); }
common::Status append(std::string& out, const nlohmann::ordered_json& v) { return appendAny(out, v); }

common::Result<std::string> encode(const nlohmann::json& v) {
  std::string out;
  if (auto st = append(out, v); !st) return std::unexpected(st.error());
  return out;
}

common::Result<std::string> encode(const nlohmann::ordered_json& v) {
  std::string out;
  if (auto st = append(out, v); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace jsonw
