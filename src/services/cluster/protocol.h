#pragma once
// The members' control messages and their form on the broker.
//
// A message on the broker is its JSON document, one line feed, and the
// HMAC-SHA256 of exactly the document's bytes under the cluster's shared key,
// as 64 lower-case hex digits. The receiver checks the MAC before it parses
// anything, so a document from outside the cluster is never read.
//
// Deadlines are wall-clock times (Unix milliseconds, UTC) in the sender's
// clock, since members on different machines share no steady clock. The
// receiver compares one with its own wall clock and still accepts a message
// up to kClockSkew past it: members' clocks may differ by that much (NTP keeps
// them far closer). A message older than that is dropped and counted, never
// acted on.
//
// A copy of a sound message within its deadline changes nothing: a
// forwarded command is carried out once per command id (its copies get the
// same answer), and of a member's announcements about one phone only the one
// with the highest sequence counts.
//
// Ownership needs no clock at all: a registration's epoch is 1 + the highest
// epoch its member has seen in any announcement or heartbeat, and of two
// registrations of one phone the greater (epoch, instance name) wins.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace cluster::protocol {

// The one version this release speaks; another is dropped and counted.
inline constexpr int kVersion = 1;
inline constexpr std::chrono::milliseconds kClockSkew{2000};

namespace kind {
inline constexpr std::string_view heartbeat = "heartbeat";
inline constexpr std::string_view probe = "probe";  // a joining member waits to hear it back; others ignore it
inline constexpr std::string_view hello = "hello";  // a joining member asks for the held phones
inline constexpr std::string_view held = "held";    // the answer to hello
inline constexpr std::string_view registered = "registered";
inline constexpr std::string_view dropped = "dropped";
inline constexpr std::string_view leave = "leave";
inline constexpr std::string_view command = "command";
inline constexpr std::string_view answer = "answer";
}  // namespace kind

// What every message carries; `body` is the kind's record.
struct Envelope {
  int64_t version = kVersion;
  std::string kind;
  std::string from;      // the sender's instance name
  std::string boot;      // random per start of the sender
  uint64_t seq = 0;      // counts the sender's messages since its start
  int64_t deadline = 0;  // Unix ms in the sender's clock
  std::string to;        // the target instance; empty: every member
  std::string toBoot;    // the target's start, when the sender knows it
  nlohmann::json body;
};

struct Heartbeat {
  uint64_t units = 0;
  uint64_t generation = 0;
  std::string digest;
  uint64_t epoch = 0;  // the highest the sender has seen
};

struct PhoneEpoch {
  std::string phone;
  uint64_t epoch = 0;
};

struct Held {
  std::vector<PhoneEpoch> phones;
};

struct CommandBody {
  std::string id;
  std::string phone;
  uint64_t epoch = 0;  // the owner's registration the sender saw
  std::string table;
  std::string device;
  std::string serialNo;
  std::vector<uint8_t> command;
};

struct AnswerBody {
  std::string id;
  int64_t code = 200;
  nlohmann::json value;
  std::string text;
};

int64_t unixMillis(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromUnixMillis(int64_t ms);

// The document's bytes, the line feed and the MAC.
common::Result<std::string> seal(const Envelope& env, std::string_view key);

// Why a received payload is not acted on.
enum class Refusal { none, key, version, late, malformed };

struct Opened {
  Refusal refusal = Refusal::none;
  Envelope envelope;  // filled when refusal is none
  std::string why;    // for the debug log
};

// Checks the MAC, then the version, then the deadline against `now`.
Opened open(std::string_view payload, std::string_view key, std::chrono::system_clock::time_point now);

// Reads a kind's body; a body of the wrong shape fails.
common::Result<Heartbeat> readHeartbeat(const Envelope& env);
common::Result<Held> readHeld(const Envelope& env);
common::Result<PhoneEpoch> readPhoneEpoch(const Envelope& env);
common::Result<CommandBody> readCommand(const Envelope& env);
common::Result<AnswerBody> readAnswer(const Envelope& env);

// A body as the JSON value Envelope::body holds.
nlohmann::json toBody(const Heartbeat& b);
nlohmann::json toBody(const Held& b);
nlohmann::json toBody(const PhoneEpoch& b);
nlohmann::json toBody(const CommandBody& b);
nlohmann::json toBody(const AnswerBody& b);

}  // namespace cluster::protocol
