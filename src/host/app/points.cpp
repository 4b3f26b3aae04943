// WritePoints: one device's values, processed by the data points' rules and
// published as one JSON message on data/<project>/<table>/<device>.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <variant>

#include "metrics/metrics.h"
#include "common/gofmt.h"
#include "common/json/write.h"
#include "host/app/app.h"
#include "host/pointplan/point_plan.h"
#include "host/entity/entity.h"
#include "host/numberx/convert.h"
#include "host/tagvalue/compiled_rules.h"
#include "logger/logger.h"

namespace driver {

namespace {

using FieldValue = std::variant<double, std::string>;
// Field name -> value, in the order set; sorted (later settings of the same
// name winning) just before encoding.
using Fields = std::vector<std::pair<std::string, FieldValue>>;

void sortFields(Fields& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of each run of equal names.
  Fields out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
    out.push_back(std::move(fields[i]));
  }
  fields.swap(out);
}

// A tag without scaling, rounding, factor or range publishes its reading as
// it is; the exact-decimal round trip would give the same double.
bool passesUnchanged(const entity::Tag& tag) { return !tag.TagValue && !tag.Fixed && !tag.Mod && !tag.Range; }

// The double a reading publishes as when it passes unchanged: float32 through
// its shortest text (0.1f -> 0.1), zero without sign.
std::optional<double> plainNumber(const entity::Any& value) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(v)) return std::nullopt;
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          double d = 0;
          std::from_chars(buf, r.ptr, d);
          return d == 0 ? 0.0 : d;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return std::nullopt;
          return v == 0 ? 0.0 : v;
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return std::nullopt;
        }
      },
      value.storage());
}

// What a field value contributes before the value rules.
struct Numeric {
  std::optional<tagvalue::Reading> reading;  // goes through the value rules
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
          return Numeric{tagvalue::Reading::ofInt(v), std::nullopt};
        } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                             std::is_same_v<T, uint64_t>) {
          return Numeric{tagvalue::Reading::ofUint(v), std::nullopt};
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {
            w.L().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", w.table, w.device, id,
                         gofmt::floatF(v));
            return std::nullopt;
          }
          if constexpr (std::is_same_v<T, float>)
            return Numeric{tagvalue::Reading::ofFloat(v), std::nullopt};
          else
            return Numeric{tagvalue::Reading::ofDouble(v), std::nullopt};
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
    jsonw::appendJsonString(out, name);
    out += ':';
    if (auto* d = std::get_if<double>(&value)) {
      if (!jsonw::appendFloat(out, *d)) return std::unexpected(jsonw::unsupportedFloat(*d));
    } else {
      jsonw::appendJsonString(out, std::get<std::string>(value));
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
  jsonw::appendJsonString(out, point.ID);
  out += ",\"cid\":";
  jsonw::appendJsonString(out, point.CID);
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
      jsonw::appendJsonString(out, k);
      out += ':';
      jsonw::appendJsonString(out, v);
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
  auto& figures = metrics::Metrics::get();
  const auto start = std::chrono::steady_clock::now();
  auto message = pointMessage(ctx, point);
  common::Status written =
      message ? publishWithTimeout(message->topic, message->payload) : common::Status(std::unexpected(message.error()));
  figures.publishDuration.Observe(std::chrono::steady_clock::now() - start);
  (written ? figures.pointsPublished : figures.pointsFailed).Increment();
  return written;
}

void Application::WritePointsAsync(const common::Context& ctx, const entity::Point& point,
                                   std::function<void(common::Status)> done) {
  auto& figures = metrics::Metrics::get();
  const auto start = std::chrono::steady_clock::now();
  auto message = pointMessage(ctx, point);
  if (!message) {
    figures.pointsFailed.Increment();
    done(std::unexpected(message.error()));
    return;
  }
  connector_.mq->PublishAsync(message->topic, message->payload,
                              [start, done = std::move(done)](common::Status written) {
                                auto& figures = metrics::Metrics::get();
                                figures.publishDuration.Observe(std::chrono::steady_clock::now() - start);
                                (written ? figures.pointsPublished : figures.pointsFailed).Increment();
                                done(std::move(written));
                              });
}

common::Result<Application::PointMessage> Application::pointMessage(const common::Context& ctx,
                                                                    const entity::Point& point) {
  auto table = ResolveTable(deviceTables_.get(), point.Table, point.ID);
  if (!table) return std::unexpected(table.error());
  if (point.ID.empty()) return common::fail("设备id为空");
  if (point.Fields.empty()) return common::fail("采集数据有空值");
  common::Context logCtx = logger::NewTableContext(ctx, *table);
  if (std::string group = cfg_.GroupID(); !group.empty()) logCtx = logger::NewGroupContext(logCtx, group);
  return applyRules(logCtx, *table, point);
}

common::Result<Application::PointMessage> Application::applyRules(const common::Context& ctx, const std::string& table,
                                                                  const entity::Point& point) {
  WriteScope w{ctx, table, point.ID, std::nullopt};
  Fields fields;
  fields.reserve(point.Fields.size() + 4);
  std::string key;
  for (const entity::Field& field : point.Fields) {
    const std::string& id = field.Tag.ID;
    if (field.Value.absent()) {
      w.L().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, point.ID);
      continue;
    }
    if (blankId(id)) {
      w.L().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, point.ID);
      continue;
    }
    if (passesUnchanged(field.Tag)) {
      if (auto d = plainNumber(field.Value)) {
        fields.emplace_back(id, *d);
        continue;
      }
    }
    auto numeric = classify(w, id, field.Value);
    if (!numeric) continue;
    if (numeric->direct) {
      fields.emplace_back(id, std::move(*numeric->direct));
      continue;
    }
    key.assign(table).append("__").append(point.ID).append("__").append(id);
    const tagvalue::CompiledRules rules(field.Tag);  // the verdict's type points into it
    const tagvalue::Verdict r = rules.apply(*numeric->reading, cacheValue_.load(key));
    if (r.value) {
      fields.emplace_back(id, *r.value);
      if (r.save) cacheValue_.store(key, *r.value);
    }
    if (r.invalidRaw) fields.emplace_back(id + "__invalid", *r.invalidRaw);
    if (!r.invalidType.empty()) fields.emplace_back(id + "__invalid__type", std::string(r.invalidType));
  }
  if (fields.empty()) return common::fail("数据点为空值");
  sortFields(fields);

  auto json = encodePoint(point, fields, point.UnixTime != 0 ? point.UnixTime : nowMillis());
  if (!json) return std::unexpected(json.error());
  if (logger::Enabled(logger::RecordLevel::Debug))
    w.L().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, point.ID, *json);
  return PointMessage{{"data", cfg_.Project, table, point.ID}, std::move(*json)};
}

}  // namespace driver
