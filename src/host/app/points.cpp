// WritePoints: one device's values, processed by the data points' rules and
// published as one JSON message on data/<project>/<table>/<device>.
#include <chrono>
#include <cmath>
#include <variant>

#include "common/decimal.h"
#include "common/gofmt.h"
#include "common/json_write.h"
#include "host/app/app.h"
#include "host/entity/entity.h"
#include "host/numberx/convert.h"
#include "host/tagvalue/tagvalue.h"
#include "logger/logger.h"

namespace driver {

namespace {

using FieldValue = std::variant<double, std::string>;
using Fields = std::map<std::string, FieldValue>;

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// What a field value contributes before the value rules.
struct Numeric {
  std::optional<common::Decimal> decimal;  // goes through the value rules
  std::optional<FieldValue> direct;        // set as it is
};

// The per-write state: ids for the texts and a logger built only when a
// record is actually written.
struct WriteScope {
  const common::Context& ctx;
  const std::string& table;
  const std::string& device;
  mutable std::optional<logger::Logger> log;

  const logger::Logger& L() const {
    if (!log) log = logger::WithContext(ctx);
    return *log;
  }
  void conversionFailed(const common::Error& err, const std::string& id, const char* what) const {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Errorf("存数据点: 设备表={},设备={},数据点={}. {}", table, device, id, what);
  }
};

// Classifies a field's value; nullopt when the field is to be left out
// (already logged).
std::optional<Numeric> classify(const WriteScope& w, const std::string& id, const entity::Any& value) {
  return std::visit(
      [&](const auto& v) -> std::optional<Numeric> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                      std::is_same_v<T, int64_t>) {
          return Numeric{common::Decimal::fromInt(v), std::nullopt};
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
          return Numeric{common::Decimal::fromUint(v), std::nullopt};
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {
            w.L().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", w.table, w.device, id,
                         gofmt::floatF(v));
            return std::nullopt;
          }
          if constexpr (std::is_same_v<T, float>) return Numeric{common::Decimal::fromFloat(v), std::nullopt};
          else return Numeric{common::Decimal::fromDouble(v), std::nullopt};
        } else if constexpr (std::is_same_v<T, entity::Bytes>) {
          return Numeric{std::nullopt, FieldValue("hex__" + gofmt::hexLower(v))};
        } else {
          auto converted = numberx::GetValueByType("", value);
          if (!converted) {
            w.conversionFailed(converted.error(), id, "设备数据点转类型失败");
            return std::nullopt;
          }
          if (auto* d = converted->template get<double>()) return Numeric{std::nullopt, FieldValue(*d)};
          if (auto* s = converted->template get<std::string>()) return Numeric{std::nullopt, FieldValue(*s)};
          w.conversionFailed(common::Error("unexpected converted kind"), id, "设备数据点转类型失败");
          return std::nullopt;
        }
      },
      value.storage());
}

common::Status appendFields(std::string& out, const Fields& fields) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    gofmt::appendJsonString(out, name);
    out += ':';
    if (auto* d = std::get_if<double>(&value)) {
      if (!jsonw::appendFloat(out, *d)) return std::unexpected(jsonw::unsupportedFloat(*d));
    } else {
      gofmt::appendJsonString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return {};
}

// The published message: id, cid, source, fields, time, fieldTypes.
common::Result<std::string> encodePoint(const entity::Point& point, const Fields& fields, int64_t unixMs) {
  std::string out;
  out.reserve(64 + fields.size() * 24);
  out += "{\"id\":";
  gofmt::appendJsonString(out, point.ID);
  out += ",\"cid\":";
  gofmt::appendJsonString(out, point.CID);
  out += ",\"source\":\"device\",\"fields\":";
  if (auto s = appendFields(out, fields); !s) return std::unexpected(s.error());
  out += ",\"time\":";
  out += std::to_string(unixMs);
  out += ",\"fieldTypes\":";
  if (point.FieldTypes.empty()) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : point.FieldTypes) {
      if (!first) out += ',';
      first = false;
      gofmt::appendJsonString(out, k);
      out += ':';
      gofmt::appendJsonString(out, v);
    }
    out += '}';
  }
  out += '}';
  return out;
}

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

common::Status Application::WritePoints(const common::Context& ctx, const entity::Point& point) {
  auto table = ResolveTable(deviceTables_.get(), point.Table, point.ID);
  if (!table) return std::unexpected(table.error());
  if (point.ID.empty()) return common::fail("设备id为空");
  if (point.Fields.empty()) return common::fail("采集数据有空值");
  common::Context logCtx = logger::NewTableContext(ctx, *table);
  if (std::string group = cfg_.GroupID(); !group.empty()) logCtx = logger::NewGroupContext(logCtx, group);
  return writePoints(logCtx, *table, point);
}

common::Status Application::writePoints(const common::Context& ctx, const std::string& table,
                                        const entity::Point& point) {
  WriteScope w{ctx, table, point.ID, std::nullopt};
  Fields fields;
  std::string key;
  for (const entity::Field& field : point.Fields) {
    const std::string& id = field.Tag.ID;
    if (field.Value.absent()) {
      w.L().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, point.ID);
      continue;
    }
    if (blank(id)) {
      w.L().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, point.ID);
      continue;
    }
    auto numeric = classify(w, id, field.Value);
    if (!numeric) continue;
    if (numeric->direct) {
      fields[id] = std::move(*numeric->direct);
      continue;
    }
    common::Decimal v = tagvalue::Value(field.Tag, *numeric->decimal);
    key.assign(table).append("__").append(point.ID).append("__").append(id);
    std::optional<common::Decimal> previous;
    if (auto cached = cacheValue_.load(key)) previous = common::Decimal::fromDouble(*cached);
    tagvalue::RangeResult r = tagvalue::Range(field.Tag.Range, previous, v);
    if (r.value) {
      fields[id] = *r.value;
      if (r.save) cacheValue_.store(key, *r.value);
    }
    if (r.invalidRaw) fields[id + "__invalid"] = *r.invalidRaw;
    if (!r.invalidType.empty()) fields[id + "__invalid__type"] = r.invalidType;
  }
  if (fields.empty()) return common::fail("数据点为空值");

  auto json = encodePoint(point, fields, point.UnixTime != 0 ? point.UnixTime : nowMillis());
  if (!json) return std::unexpected(json.error());
  if (logger::IsLevelEnabled(5))
    w.L().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, point.ID, *json);
  return publishWithTimeout({"data", cfg_.Project, table, point.ID}, *json);
}

}  // namespace driver
