/*
 * Two shapes of the same data: Point keeps a device's readings as a list of tag and value pairs,
 * and WritePoint keeps them as a map from field name to value. In the list a tag id may occur
 * twice and order is kept, while the map holds one value per name in sorted order.
 */
#pragma once
// The values of one device at one moment, and their published form.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/bind.h"
#include "host/entity/any.h"
#include "host/entity/tag.h"

namespace entity {

struct Field {
  // Qualified because the member takes the type's name inside this struct.
  entity::Tag Tag;
  Any Value;
  bool operator==(const Field&) const = default;
};

struct Point {
  std::string Table;  // may be empty: the writer then looks the device up
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // milliseconds; 0 means "now"
  std::map<std::string, std::string> FieldTypes;
  bool operator==(const Point&) const = default;
};

// The message published for a point.
struct WritePoint {
  std::string ID;
  std::string CID;
  // Has no counterpart in Point; PointPlan writes "device" under this key.
  std::string Source;
  std::map<std::string, Any> Fields;
  int64_t UnixTime = 0;
  std::map<std::string, std::string> FieldTypes;
  bool operator==(const WritePoint&) const = default;
};

inline constexpr auto jsonFields(jsonb::Type<Field>) {
  return jsonb::record("Field", jsonb::field("tag", "Tag", &Field::Tag), jsonb::field("value", "Value", &Field::Value));
}

inline constexpr auto jsonFields(jsonb::Type<Point>) {
  using T = Point;
  return jsonb::record("Point", jsonb::field("table", "Table", &T::Table), jsonb::field("id", "ID", &T::ID),
                       jsonb::field("cid", "CID", &T::CID), jsonb::field("fields", "Fields", &T::Fields),
                       jsonb::field("time", "UnixTime", &T::UnixTime),
                       jsonb::field("fieldTypes", "FieldTypes", &T::FieldTypes));
}

// PointPlan builds an object with these same keys, in this order, by hand in makeHeads and
// writeJson. A key renamed or moved here has to be changed there as well.
inline constexpr auto jsonFields(jsonb::Type<WritePoint>) {
  using T = WritePoint;
  return jsonb::record("WritePoint", jsonb::field("id", "ID", &T::ID), jsonb::field("cid", "CID", &T::CID),
                       jsonb::field("source", "Source", &T::Source), jsonb::field("fields", "Fields", &T::Fields),
                       jsonb::field("time", "UnixTime", &T::UnixTime),
                       jsonb::field("fieldTypes", "FieldTypes", &T::FieldTypes));
}

}  // namespace entity
