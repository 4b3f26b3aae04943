/*
 * Each record here is a plain aggregate paired with a constexpr jsonFields overload that ties its
 * members to their wire keys. The overloads take a jsonb::Type tag and sit in namespace entity, so
 * argument-dependent lookup finds them from the record type alone. A member becomes part of the
 * JSON by being listed in its overload, so the struct and the list have to change together.
 * Nothing in these types checks content.
 */
#pragma once
// Records exchanged with the driver manager: commands, the framework's view
// of the start document, events, command logs and table-record updates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/bind.h"

namespace entity {

using Bytes = std::vector<uint8_t>;

// One command or tag write for one device.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  // This member hides the struct's own name inside the class. C++ allows that only while the
  // struct has no user-declared constructor, so it has to stay an aggregate.
  Bytes Command;  // the command document exactly as received
  // The parameter type is qualified because plain Command would name the byte member declared
  // above.
  bool operator==(const entity::Command&) const = default;
};

// One command for several devices of one table.
struct BatchCommand {
  std::string Table;
  // All these devices share the one SerialNo and the one command document below, so nothing in
  // this record can tell two devices' commands apart.
  std::vector<std::string> Ids;
  std::string SerialNo;
  Bytes Command;
  bool operator==(const BatchCommand&) const = default;
};

struct InstanceDevice {
  std::string ID;
};

struct InstanceTable {
  std::string ID;
  std::vector<InstanceDevice> Devices;
};

// The part of the start document the framework reads.
struct Instance {
  std::string ID;
  // Three states: a document without "debug" leaves this unset, which readers can tell apart from
  // an explicit false.
  std::optional<bool> Debug;
  std::string GroupID;
  std::vector<InstanceTable> Tables;
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  // Travels as "time", not under a key made from the member's name; Log does the same.
  int64_t UnixTime = 0;
  // Kept as a parsed JSON tree, so numbers, strings, arrays and objects pass through without a
  // type of their own here.
  nlohmann::json Data;  // any value
};

// A command log entry.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

// A table-record update.
struct TableData {
  // Travels as "table", while ID below travels as "id".
  std::string TableID;
  std::string ID;
  nlohmann::json Data;  // an object (string -> any value) or null
};

// The type is written entity::Command here and in the alias, matching the struct's own operator==;
// members are then reached through T, so the Command byte member is T::Command.
inline constexpr auto jsonFields(jsonb::Type<entity::Command>) {
  using T = entity::Command;
  return jsonb::record("Command", jsonb::field("table", "Table", &T::Table), jsonb::field("id", "Id", &T::Id),
                       jsonb::field("serialNo", "SerialNo", &T::SerialNo),
                       jsonb::field("command", "Command", &T::Command));
}

inline constexpr auto jsonFields(jsonb::Type<BatchCommand>) {
  using T = BatchCommand;
  return jsonb::record("BatchCommand", jsonb::field("table", "Table", &T::Table), jsonb::field("ids", "Ids", &T::Ids),
                       jsonb::field("serialNo", "SerialNo", &T::SerialNo),
                       jsonb::field("command", "Command", &T::Command));
}

inline constexpr auto jsonFields(jsonb::Type<InstanceDevice>) {
  return jsonb::record("InstanceDevice", jsonb::field("id", "ID", &InstanceDevice::ID));
}

inline constexpr auto jsonFields(jsonb::Type<InstanceTable>) {
  return jsonb::record("InstanceTable", jsonb::field("id", "ID", &InstanceTable::ID),
                       jsonb::field("devices", "Devices", &InstanceTable::Devices));
}

inline constexpr auto jsonFields(jsonb::Type<Instance>) {
  using T = Instance;
  return jsonb::record("Instance", jsonb::field("id", "ID", &T::ID), jsonb::field("debug", "Debug", &T::Debug),
                       jsonb::field("groupId", "GroupID", &T::GroupID), jsonb::field("tables", "Tables", &T::Tables));
}

inline constexpr auto jsonFields(jsonb::Type<Event>) {
  using T = Event;
  return jsonb::record("Event", jsonb::field("table", "Table", &T::Table), jsonb::field("id", "ID", &T::ID),
                       jsonb::field("eventId", "EventID", &T::EventID), jsonb::field("time", "UnixTime", &T::UnixTime),
                       jsonb::field("data", "Data", &T::Data));
}

inline constexpr auto jsonFields(jsonb::Type<Log>) {
  using T = Log;
  return jsonb::record("Log", jsonb::field("serialNo", "SerialNo", &T::SerialNo),
                       jsonb::field("status", "Status", &T::Status), jsonb::field("time", "UnixTime", &T::UnixTime),
                       jsonb::field("desc", "Desc", &T::Desc));
}

inline constexpr auto jsonFields(jsonb::Type<TableData>) {
  using T = TableData;
  return jsonb::record("TableData", jsonb::field("table", "TableID", &T::TableID), jsonb::field("id", "ID", &T::ID),
                       jsonb::field("data", "Data", &T::Data));
}

}  // namespace entity
