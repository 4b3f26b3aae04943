#pragma once
// The driver's configuration document: device tables, their devices, and
// at every level the data points (tags), commands and connection settings.
// Some members are working state filled by the device table builder and the
// read and write paths; they are marked below.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json/bind.h"
#include "host/entity/any.h"
#include "host/entity/tag.h"

namespace models {

using entity::Any;
using Bytes = std::vector<uint8_t>;

struct Settings {
  std::string Model;       // not configured: the device's table id, set by the builder
  std::string Phone;       // 手机号: the phone number of the field unit
  uint8_t Unit = 0;        // 站号: Modbus station number
  int64_t Interval = 0;    // 采集周期*秒: poll period in seconds
  bool AutoAddr = false;   // addresses are lowered by one in Modbus requests
  Any Value;               // model default value for write commands
  bool OverWrite = false;  // true: only the device's own tags; false: merged with the table's
  Any ModelValue;          // not configured: the table-level Value, set by the builder
};

// One data point: the platform's tag record plus where and how it is read.
struct Tag {
  entity::Tag Tag;  // its keys sit at the same level as the ones below
  bool Single = false;
  Any Value;  // on the read path, the decoded reading
  Any Params;
  Bytes ValueBytes;  // working field, never read from the document
  int64_t Offset = 0;
  int64_t Area = 0;  // 1 coils, 2 discrete inputs, 3 holding registers, 4 input registers
  std::string DataType;
  int64_t Length = 0;  // registers or coils; 0 = the data type's default
  std::optional<int64_t> Index;
};

// One write operation of a command.
struct Op {
  std::optional<int64_t> Index;
  int64_t Offset = 0;
  std::string Area;  // "coil" or "register"
  std::string DataType;
  bool Single = false;
  std::string Param;   // command parameter that supplies the value
  Any Value;           // key "Value"; "value" matches as well
  int64_t Length = 0;  // working field of the write path
  Bytes ValueBytes;    // working field of the write path
};

struct Command {
  std::string Id;
  std::string Name;
  std::vector<Op> Ops;
  std::map<std::string, Any> Params;
};

struct DeviceConfig {
  std::vector<models::Tag> Tags;
  std::vector<models::Command> Commands;
  models::Settings Settings;
};

struct Device {
  std::string Id;
  std::string Table;  // set by the builder to the enclosing table's id
  models::DeviceConfig DeviceConfig;
};

// One device table (model).
struct table {
  std::string Id;
  std::string Project;
  models::DeviceConfig DeviceConfig;
  std::vector<Device> Devices;
};

// The whole configuration document.
struct Config {
  std::string ID;
  std::string Name;
  std::string DriverType;
  DeviceConfig Device;  // driver-wide defaults (phone, interval)
  std::vector<table> Tables;
};

// Parses the document into `out` (which may be partly filled on failure);
// the failure carries the JSON reader's text.
common::Status Parse(std::string_view text, Config& out);

inline constexpr auto jsonFields(jsonb::Type<Settings>) {
  using T = Settings;
  return jsonb::record("Settings", jsonb::field("Model", "Model", &T::Model), jsonb::field("phone", "Phone", &T::Phone),
                       jsonb::field("unit", "Unit", &T::Unit), jsonb::field("interval", "Interval", &T::Interval),
                       jsonb::field("autoAddr", "AutoAddr", &T::AutoAddr), jsonb::field("value", "Value", &T::Value),
                       jsonb::field("overWrite", "OverWrite", &T::OverWrite),
                       jsonb::field("ModelValue", "ModelValue", &T::ModelValue));
}

inline constexpr auto jsonFields(jsonb::Type<Tag>) {
  using T = Tag;
  return jsonb::record("Tag", jsonb::embed(&T::Tag), jsonb::field("single", "Single", &T::Single),
                       jsonb::field("value", "Value", &T::Value), jsonb::field("params", "Params", &T::Params),
                       jsonb::field("offset", "Offset", &T::Offset), jsonb::field("area", "Area", &T::Area),
                       jsonb::field("dataType", "DataType", &T::DataType), jsonb::field("length", "Length", &T::Length),
                       jsonb::field("index", "Index", &T::Index));
}

inline constexpr auto jsonFields(jsonb::Type<Op>) {
  using T = Op;
  return jsonb::record("Op", jsonb::field("index", "Index", &T::Index), jsonb::field("offset", "Offset", &T::Offset),
                       jsonb::field("area", "Area", &T::Area), jsonb::field("dataType", "DataType", &T::DataType),
                       jsonb::field("single", "Single", &T::Single), jsonb::field("param", "Param", &T::Param),
                       jsonb::field("Value", "Value", &T::Value), jsonb::field("Length", "Length", &T::Length),
                       jsonb::field("ValueBytes", "ValueBytes", &T::ValueBytes));
}

inline constexpr auto jsonFields(jsonb::Type<Command>) {
  using T = Command;
  return jsonb::record("Command", jsonb::field("id", "Id", &T::Id), jsonb::field("name", "Name", &T::Name),
                       jsonb::field("ops", "Ops", &T::Ops), jsonb::field("params", "Params", &T::Params));
}

inline constexpr auto jsonFields(jsonb::Type<DeviceConfig>) {
  using T = DeviceConfig;
  return jsonb::record("DeviceConfig", jsonb::field("tags", "Tags", &T::Tags),
                       jsonb::field("commands", "Commands", &T::Commands),
                       jsonb::field("settings", "Settings", &T::Settings));
}

inline constexpr auto jsonFields(jsonb::Type<Device>) {
  using T = Device;
  return jsonb::record("Device", jsonb::field("id", "Id", &T::Id), jsonb::field("table", "Table", &T::Table),
                       jsonb::field("device", "DeviceConfig", &T::DeviceConfig));
}

inline constexpr auto jsonFields(jsonb::Type<table>) {
  using T = table;
  return jsonb::record("table", jsonb::field("id", "Id", &T::Id), jsonb::field("project", "Project", &T::Project),
                       jsonb::field("device", "DeviceConfig", &T::DeviceConfig),
                       jsonb::field("devices", "Devices", &T::Devices));
}

inline constexpr auto jsonFields(jsonb::Type<Config>) {
  using T = Config;
  return jsonb::record("Config", jsonb::field("id", "ID", &T::ID), jsonb::field("name", "Name", &T::Name),
                       jsonb::field("driverType", "DriverType", &T::DriverType),
                       jsonb::field("device", "Device", &T::Device), jsonb::field("tables", "Tables", &T::Tables));
}

}  // namespace models
