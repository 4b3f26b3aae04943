/*
 * Parses JSON text into an ordered document and supplies what the readers share while binding it.
 * Library exceptions become failed Results in parse. ReadCtx keeps the first failure, and
 * toDynamic rebuilds a free-form value with its numbers as doubles.
 */
#include "common/json/bind.h"

#include <fmt/format.h>

namespace jsonb {

bool ReadCtx::typeError(const std::string& what, const std::string& type) {
  if (error_) return false;
  std::string where;
  if (path.empty()) {
    where = "value";
  } else {
    where = "field " + std::string(record);
    // The path must still hold the failing key here; readers pop it only after returning. Record
    // "Table" with path a, b gives "field Table.a.b".
    for (auto k : path) {
      where.push_back('.');
      where.append(k);
    }
  }
  error_ = common::Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, type));
  return false;
}

bool ReadCtx::fail(common::Error e) {
  if (!error_) error_ = std::move(e);
  return false;
}

namespace {

template <class J>
Json dynamicOf(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      return Json(static_cast<double>(j.template get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
      return Json(static_cast<double>(j.template get<uint64_t>()));
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(dynamicOf(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      // Json sorts object keys, so an ordered document's member order is lost here.
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = dynamicOf(it.value());
      return out;
    }
    case nlohmann::json::value_t::null:
      return Json();
    case nlohmann::json::value_t::boolean:
      return Json(j.template get<bool>());
    case nlohmann::json::value_t::string:
      return Json(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::number_float:
      return Json(j.template get<double>());
    default:
      return Json();
  }
}

}  // namespace

Json toDynamic(const Json& j) { return dynamicOf(j); }
Json toDynamic(const OrderedJson& j) { return dynamicOf(j); }

common::Result<OrderedJson> parse(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    // The library counts the end of input as a byte read, so "{" fails at byte 2 of 1.
    if (e.byte > text.size() || msg.find("unexpected end of input") != std::string::npos)
      return common::fail("unexpected end of JSON input");
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
    return common::fail("invalid JSON: " + msg);
  } catch (const std::exception& e) {
    // Must follow the parse_error handler, whose type also derives from std::exception. A number
    // too large for a double, such as 1e999, lands here.
    return common::fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace jsonb
