/*
 * Supplies what JSON record reading shares: error keeping, conversion to dynamic values, base64
 * and text parsing. A ReadCtx holds on to the first error it is given, so later failures met while
 * unwinding cannot hide the cause. The free functions keep no state and report bad input through
 * their results.
 */
#include "common/json_bind.h"

#include <fmt/format.h>

namespace jsonb {

// Returns false in every case, so a reader can report and leave in one statement. With record "R"
// and path "a", "b" the place reads "field R.a.b"; with an empty path it is just "value".
bool ReadCtx::typeError(const std::string& what, const std::string& type) {
  if (error_) return false;
  std::string where;
  if (path.empty()) {
    where = "value";
  } else {
    where = "field " + std::string(record);
    for (auto k : path) {
      where.push_back('.');
      where.append(k);
    }
  }
  error_ = common::Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, type));
  return false;
}

// Takes a ready-made error under the same rule: the first one stays.
bool ReadCtx::fail(common::Error e) {
  if (!error_) error_ = std::move(e);
  return false;
}

namespace {

// Rebuilds the value recursively with every number as a double. Integers beyond 2^53 may therefore
// be rounded: 9007199254740993 becomes 9007199254740992.
template <class J>
Json dynamicOf(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
      return Json(static_cast<double>(j.template get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return Json(static_cast<double>(j.template get<uint64_t>()));
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(dynamicOf(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = dynamicOf(it.value());
      return out;
    }
    case nlohmann::json::value_t::null: return Json();
    case nlohmann::json::value_t::boolean: return Json(j.template get<bool>());
    case nlohmann::json::value_t::string: return Json(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::number_float: return Json(j.template get<double>());
    // Binary and discarded values end up here and become null.
    default: return Json();
  }
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Json toDynamic(const Json& j) { return dynamicOf(j); }
Json toDynamic(const OrderedJson& j) { return dynamicOf(j); }

std::string base64Encode(const Bytes& b) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < b.size(); i += 3) {
    unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    // "Man" gives n = 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  // One or two bytes may be left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i + 1 == b.size()) {
    unsigned n = b[i] << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    unsigned n = (b[i] << 16) | (b[i + 1] << 8);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

common::Result<Bytes> base64Decode(std::string_view s) {
  // Standard alphabet with padding; line breaks are skipped.
  Bytes out;
  // Only the low `bits` bits of `acc` are still to be written; older ones may shift out of the top
  // harmlessly. For "TWFu" `bits` goes 6, 12 to 4, 10 to 2, 8 to 0, giving three bytes.
  unsigned acc = 0;
  int bits = 0;
  size_t pad = 0, used = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\r' || ch == '\n') continue;
    auto bad = [&] { return common::fail(fmt::format("illegal base64 data at input byte {}", i)); };
    if (ch == '=') {
      ++pad;
      ++used;
      continue;
    }
    int v = b64Value(ch);
    // Once padding has begun, another digit is an error. The offset counts from zero and includes
    // skipped line breaks.
    if (v < 0 || pad) return bad();
    ++used;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // `used` counts digits and padding but not line breaks, so "TQ" fails here and "TQ==" passes.
  if (used % 4 != 0 || pad > 2)
    return common::fail(fmt::format("illegal base64 data at input byte {}", s.size()));
  return out;
}

// Folds ASCII letters only; all other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

common::Result<OrderedJson> parse(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string msg = e.what();
    // The library counts bytes from 1 and counts the end of input as one more, so "[1" fails at
    // byte 3 of 2.
    if (e.byte > text.size() || msg.find("unexpected end of input") != std::string::npos)
      return common::fail("unexpected end of JSON input");
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto p = msg.find("] "); !msg.empty() && msg[0] == '[' && p != std::string::npos) msg.erase(0, p + 2);
    return common::fail("invalid JSON: " + msg);
  } catch (const std::exception& e) {
    return common::fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace jsonb
