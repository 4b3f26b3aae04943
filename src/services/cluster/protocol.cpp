/*
 * Turns control messages into authenticated text and back. Sending goes from a typed body through
 * toBody into an envelope, which seal encodes and signs. Receiving runs the other way: open checks
 * the MAC, the version, the envelope's shape and the deadline in that order and stops at the first
 * refusal, then a read function binds the body to its kind's record. The code holds no state, so
 * the key and the current time come from the caller.
 */
#include "services/cluster/protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/json/bind.h"

namespace cluster::protocol {

// These names are the wire format. The keys "v" and "body" are also looked up by hand in open, so
// a rename must change both places.
inline constexpr auto jsonFields(jsonb::Type<Envelope>) {
  using T = Envelope;
  return jsonb::record("Envelope", jsonb::field("v", "version", &T::version), jsonb::field("kind", "kind", &T::kind),
                       jsonb::field("from", "from", &T::from), jsonb::field("boot", "boot", &T::boot),
                       jsonb::field("seq", "seq", &T::seq), jsonb::field("deadline", "deadline", &T::deadline),
                       jsonb::field("to", "to", &T::to), jsonb::field("toBoot", "toBoot", &T::toBoot),
                       jsonb::field("body", "body", &T::body));
}

inline constexpr auto jsonFields(jsonb::Type<Heartbeat>) {
  using T = Heartbeat;
  return jsonb::record("Heartbeat", jsonb::field("units", "units", &T::units),
                       jsonb::field("generation", "generation", &T::generation),
                       jsonb::field("digest", "digest", &T::digest), jsonb::field("epoch", "epoch", &T::epoch));
}

inline constexpr auto jsonFields(jsonb::Type<PhoneEpoch>) {
  using T = PhoneEpoch;
  return jsonb::record("PhoneEpoch", jsonb::field("phone", "phone", &T::phone),
                       jsonb::field("epoch", "epoch", &T::epoch));
}

inline constexpr auto jsonFields(jsonb::Type<Held>) {
  return jsonb::record("Held", jsonb::field("phones", "phones", &Held::phones));
}

inline constexpr auto jsonFields(jsonb::Type<CommandBody>) {
  using T = CommandBody;
  return jsonb::record("CommandBody", jsonb::field("id", "id", &T::id), jsonb::field("phone", "phone", &T::phone),
                       jsonb::field("epoch", "epoch", &T::epoch), jsonb::field("table", "table", &T::table),
                       jsonb::field("device", "device", &T::device), jsonb::field("serialNo", "serialNo", &T::serialNo),
                       jsonb::field("command", "command", &T::command));
}

inline constexpr auto jsonFields(jsonb::Type<AnswerBody>) {
  using T = AnswerBody;
  return jsonb::record("AnswerBody", jsonb::field("id", "id", &T::id), jsonb::field("code", "code", &T::code),
                       jsonb::field("value", "value", &T::value), jsonb::field("text", "text", &T::text));
}

namespace {

// Two hex digits for each of the 32 bytes of a SHA-256 MAC.
constexpr size_t kMacHexSize = 64;

std::array<unsigned char, 32> mac(std::string_view key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// The MAC's hex digits, or nothing when they are not 64 lower-case ones.
std::optional<std::array<unsigned char, 32>> readMac(std::string_view hex) {
  if (hex.size() != kMacHexSize) return std::nullopt;
  std::array<unsigned char, 32> out{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    // The high digit comes first: "a3" gives 10 and 3, and 10 << 4 | 3 is 163.
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

// A null body is no error and yields the record's defaults, so an answer without one reads as code
// 200 with an empty id. Other bodies must bind to T, and a failure names the message kind.
template <class T>
common::Result<T> readBody(const Envelope& env) {
  T out{};
  if (env.body.is_null()) return out;
  if (auto st = jsonb::bind(env.body, out); !st)
    return common::fail(fmt::format("{} message: {}", env.kind, st.error().text()));
  return out;
}

// Goes through encoded text so that a body uses the same field names as the bindings above. When
// encoding fails the result is a null value, not an error.
template <class T>
nlohmann::json bodyOf(const T& b) {
  auto text = jsonb::encode(b);
  return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

}  // namespace

// Drops the part below a millisecond: 1.9996 s after the epoch gives 1999.
int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixMillis(int64_t ms) {
  // Bounded to years 1970-2255, so that no value overflows the clock's
  // nanoseconds.
  ms = std::clamp<int64_t>(ms, 0, 9'000'000'000'000);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

common::Result<std::string> seal(const Envelope& env, std::string_view key) {
  auto doc = jsonb::encode(env);
  if (!doc) return std::unexpected(doc.error());
  // Computed before the document is moved from on the next line, and over exactly the bytes that
  // are sent. Encoding the envelope again for the MAC would risk a mismatch.
  const auto m = mac(key, *doc);
  std::string out = std::move(*doc);
  out += '\n';
  common::appendHex(out, m);
  return out;
}

Opened open(std::string_view payload, std::string_view key, std::chrono::system_clock::time_point now) {
  Opened o;
  // The last line feed is the separator, because hex digits contain none. Any earlier one would
  // belong to the document.
  const auto cut = payload.rfind('\n');
  if (cut == std::string_view::npos) {
    o.refusal = Refusal::key;
    o.why = "no MAC";
    return o;
  }
  const std::string_view doc = payload.substr(0, cut);
  const auto given = readMac(payload.substr(cut + 1));
  const auto expected = mac(key, doc);
  // The missing-MAC test must come first, as given is dereferenced next. CRYPTO_memcmp takes the
  // same time wherever the bytes differ, so timing does not tell how much of a guessed MAC
  // matched.
  if (!given || CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    o.refusal = Refusal::key;
    o.why = given ? "wrong MAC" : "no MAC";
    return o;
  }
  // The version is read on its own first: a later version may shape the
  // rest differently.
  nlohmann::json parsed = nlohmann::json::parse(doc, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    o.refusal = Refusal::malformed;
    o.why = "not a JSON object";
    return o;
  }
  auto v = parsed.find("v");
  // The type is tested before get, which would throw on a string. A version written as "1" or 1.0
  // is therefore refused like a different number.
  if (v == parsed.end() || !v->is_number_integer() || v->get<int64_t>() != kVersion) {
    o.refusal = Refusal::version;
    o.why = v == parsed.end() ? "no version" : fmt::format("version {}", v->dump());
    return o;
  }
  if (auto st = jsonb::bind(parsed, o.envelope); !st) {
    o.refusal = Refusal::malformed;
    o.why = st.error().text();
    return o;
  }
  // The body as parsed: the binding reads free-form values with every
  // number a double, and an answer's value goes back unchanged.
  if (auto b = parsed.find("body"); b != parsed.end()) o.envelope.body = std::move(*b);
  // The skew is added to the deadline: one of 10000 ms is still accepted at 12000 and refused just
  // after. A negative deadline is clamped to 1970 and so counts as late. The envelope is already
  // filled when this refusal is returned.
  if (fromUnixMillis(o.envelope.deadline) + kClockSkew < now) {
    o.refusal = Refusal::late;
    o.why = fmt::format("deadline {} passed", o.envelope.deadline);
    return o;
  }
  return o;
}

common::Result<Heartbeat> readHeartbeat(const Envelope& env) { return readBody<Heartbeat>(env); }
common::Result<Held> readHeld(const Envelope& env) { return readBody<Held>(env); }
common::Result<PhoneEpoch> readPhoneEpoch(const Envelope& env) { return readBody<PhoneEpoch>(env); }
common::Result<CommandBody> readCommand(const Envelope& env) { return readBody<CommandBody>(env); }
// The value is copied again from the raw body, because binding would have turned its numbers into
// doubles, as in open. The object check guards the lookup, since a null body also reads
// successfully, and an absent value keeps what the binding left.
common::Result<AnswerBody> readAnswer(const Envelope& env) {
  auto out = readBody<AnswerBody>(env);
  if (out && env.body.is_object()) {
    if (auto v = env.body.find("value"); v != env.body.end()) out->value = *v;
  }
  return out;
}

// Each overload pairs with the read function of the same record, so a new kind of body needs its
// field list, a reader and one of these.
nlohmann::json toBody(const Heartbeat& b) { return bodyOf(b); }
nlohmann::json toBody(const Held& b) { return bodyOf(b); }
nlohmann::json toBody(const PhoneEpoch& b) { return bodyOf(b); }
nlohmann::json toBody(const CommandBody& b) { return bodyOf(b); }
nlohmann::json toBody(const AnswerBody& b) { return bodyOf(b); }

}  // namespace cluster::protocol
