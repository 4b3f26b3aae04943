/*
 * Two families of records: Warn and WarnRecovery hold their time as an optional Timestamp, and the
 * types ending in Send hold it as finished text. WarnSend also nests the table and the device
 * record as objects where Warn has two id strings. The rest of the members match by name and type,
 * WarnTag lists included, so a member added to one form usually belongs in its partner and in both
 * jsonFields lists.
 */
#pragma once
// Warnings raised by a driver, their recovery, and the published forms.

#include <optional>
#include <string>
#include <vector>

#include "common/json/bind.h"
#include "host/entity/any.h"
#include "host/entity/platform.h"
#include "host/entity/tag.h"
#include "host/entity/timestamp.h"

namespace entity {

// A tag whose members sit directly in the object, next to "value".
struct WarnTag {
  // Embedded, not nested, in the JSON, so a key added to Tag must not be "value", which the next
  // member uses.
  entity::Tag Tag;
  Any Value;
  bool operator==(const WarnTag&) const = default;
};

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;  // device id
  std::string Level;
  // The key is "ruleid" in lower case throughout, unlike "tableId" and "tableDataId" beside it.
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  // Travels under the shorter key "type".
  std::vector<std::string> WarningType;
  std::string Processed;
  // Unset means no time was given, which stays distinct from a Timestamp at the epoch.
  std::optional<Timestamp> Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

// Carries only an id, so WarnSend's table appears as {"id": ...} and not as a bare string.
struct Table {
  std::string ID;
};

struct WarnSend {
  std::string ID;
  entity::Table Table;
  // The platform.h record, which names its table again under "table" and has room for the device's
  // data next to its id.
  entity::TableData TableData;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  std::string Processed;
  // Plain text with no unset state: a missing time can only show as an empty string here.
  std::string Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<Timestamp> Time;
  std::vector<WarnTag> Fields;
};

struct WarnRecovery {
  // A list, so one recovery can close several warnings with the same time and fields.
  std::vector<std::string> ID;  // warning ids
  WarnRecoveryData Data;
};

struct WarnRecoveryDataSend {
  std::string Time;
  std::vector<WarnTag> Fields;
};

struct WarnRecoverySend {
  std::vector<std::string> ID;
  WarnRecoveryDataSend Data;
};

inline constexpr auto jsonFields(jsonb::Type<WarnTag>) {
  // For a tag with id "t1" and value 3 the object holds "id":"t1" and "value":3 side by side, with
  // no "tag" level between.
  return jsonb::record("WarnTag", jsonb::embed(&WarnTag::Tag), jsonb::field("value", "Value", &WarnTag::Value));
}

// Most keys are the member name with a small first letter; "type" for WarningType is the
// exception.
inline constexpr auto jsonFields(jsonb::Type<Warn>) {
  using T = Warn;
  return jsonb::record("Warn", jsonb::field("id", "ID", &T::ID), jsonb::field("tableId", "TableId", &T::TableId),
                       jsonb::field("tableDataId", "TableDataId", &T::TableDataId),
                       jsonb::field("level", "Level", &T::Level), jsonb::field("ruleid", "Ruleid", &T::Ruleid),
                       jsonb::field("fields", "Fields", &T::Fields),
                       jsonb::field("type", "WarningType", &T::WarningType),
                       jsonb::field("processed", "Processed", &T::Processed), jsonb::field("time", "Time", &T::Time),
                       jsonb::field("alert", "Alert", &T::Alert), jsonb::field("status", "Status", &T::Status),
                       jsonb::field("handle", "Handle", &T::Handle), jsonb::field("desc", "Desc", &T::Desc));
}

inline constexpr auto jsonFields(jsonb::Type<Table>) {
  return jsonb::record("Table", jsonb::field("id", "ID", &Table::ID));
}

inline constexpr auto jsonFields(jsonb::Type<WarnSend>) {
  using T = WarnSend;
  // Here "table" and "tableData" are objects, in place of the "tableId" and "tableDataId" strings
  // of Warn.
  return jsonb::record("WarnSend", jsonb::field("id", "ID", &T::ID), jsonb::field("table", "Table", &T::Table),
                       jsonb::field("tableData", "TableData", &T::TableData), jsonb::field("level", "Level", &T::Level),
                       jsonb::field("ruleid", "Ruleid", &T::Ruleid), jsonb::field("fields", "Fields", &T::Fields),
                       jsonb::field("type", "WarningType", &T::WarningType),
                       jsonb::field("processed", "Processed", &T::Processed), jsonb::field("time", "Time", &T::Time),
                       jsonb::field("alert", "Alert", &T::Alert), jsonb::field("status", "Status", &T::Status),
                       jsonb::field("handle", "Handle", &T::Handle), jsonb::field("desc", "Desc", &T::Desc));
}

// The keys are "recoveryTime" and "recoveryFields", not the "time" and "fields" that a warning
// uses for members of the same names.
inline constexpr auto jsonFields(jsonb::Type<WarnRecoveryData>) {
  return jsonb::record("WarnRecoveryData", jsonb::field("recoveryTime", "Time", &WarnRecoveryData::Time),
                       jsonb::field("recoveryFields", "Fields", &WarnRecoveryData::Fields));
}

inline constexpr auto jsonFields(jsonb::Type<WarnRecovery>) {
  return jsonb::record("WarnRecovery", jsonb::field("id", "ID", &WarnRecovery::ID),
                       jsonb::field("data", "Data", &WarnRecovery::Data));
}

// Same keys as WarnRecoveryData; only the C++ type behind "recoveryTime" differs, so both lists
// have to stay in step.
inline constexpr auto jsonFields(jsonb::Type<WarnRecoveryDataSend>) {
  return jsonb::record("WarnRecoveryDataSend", jsonb::field("recoveryTime", "Time", &WarnRecoveryDataSend::Time),
                       jsonb::field("recoveryFields", "Fields", &WarnRecoveryDataSend::Fields));
}

inline constexpr auto jsonFields(jsonb::Type<WarnRecoverySend>) {
  return jsonb::record("WarnRecoverySend", jsonb::field("id", "ID", &WarnRecoverySend::ID),
                       jsonb::field("data", "Data", &WarnRecoverySend::Data));
}

}  // namespace entity
