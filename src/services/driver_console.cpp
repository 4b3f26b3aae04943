/*
 * Answers the operations console's reads. Unit reads take fresh views from the registry and shape
 * them into table rows or a JSON string, with an empty optional when there is nothing to show.
 * Reading frames can also keep a watch on the unit's connection: unitFrames() calls renew() to
 * place or extend it, housekeep() lifts watches that have lapsed, and the destructor lifts what is
 * left, all under watchMu_. housekeep() has to be called repeatedly, or a watch nobody renews
 * stays until the console is destroyed.
 */
#include "services/driver_console.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/json/bind.h"
#include "host/entity/entity.h"
#include "services/cluster_view.h"

namespace services {
namespace {

int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The value at quantile `q` of the samples (nearest rank); -1: none.
int64_t quantile(std::vector<uint32_t> samples, double q) {
  if (samples.empty()) return -1;
  const auto n = static_cast<double>(samples.size());
  // Ranks count from 1, indexes from 0: with ten samples, q = 0.99 gives ceil(9.9) = 10, index 9,
  // and q = 0.50 gives index 4. The floor of 1 keeps q = 0 from wrapping the unsigned subtraction.
  const size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(q * n))) - 1;
  // Puts only the wanted rank in place instead of sorting everything; the reordering touches this
  // function's own copy, not the caller's vector.
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return samples[rank];
}

std::optional<std::chrono::seconds> pollPeriod(const UnitRegistry::UnitView& unit) {
  // A group without devices counts as having no period, and unitRow() then never calls the unit
  // silent.
  if (!unit.group || unit.group->Devices.empty()) return std::nullopt;
  return unit.group->period();
}

std::string hexSpaced(const modbus::Bytes& bytes) {
  std::string out;
  common::appendHex(out, bytes, common::HexCase::Upper, ' ');
  return out;
}

std::string dump(const nlohmann::json& doc) {
  // Whatever the units sent: invalid UTF-8 replaced, not thrown.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

metrics::UnitRow unitRow(const UnitRegistry::UnitView& unit, std::chrono::system_clock::time_point now) {
  metrics::UnitRow row;
  row.phone = unit.phone;
  const UnitStats* s = unit.stats.get();
  if (!s) {
    row.state = "idle";
    return row;
  }
  row.remote = s->remote();
  row.loginMs = unixMs(s->loginTime());
  if (auto last = s->lastPoll()) row.lastPollMs = unixMs(*last);
  row.lastOutcome = pollOutcomeName(s->lastPollOutcome());
  row.lastError = s->lastError();
  row.exchangesOk = s->exchangesOk();
  row.exchangesFailed = s->exchangesFailed();
  const std::vector<uint32_t> times = s->answerTimesUs();
  row.p50Us = quantile(times, 0.50);
  row.p99Us = quantile(times, 0.99);
  const auto period = pollPeriod(unit);
  const auto answered = s->lastAnswer().value_or(s->loginTime());
  // Silence is tested first, so it hides both idle and failing. With a 10 s period, a unit that
  // logged in 31 s ago and never answered is silent; at exactly 30 s it is not yet.
  if (period && now - answered > 3 * *period)
    row.state = "silent";
  else if (row.exchangesOk + row.exchangesFailed == 0)
    row.state = "idle";
  else
    row.state = s->lastExchangeFailed() ? "failing" : "online";
  return row;
}

DriverConsole::~DriverConsole() {
  std::lock_guard lock(watchMu_);
  for (auto& [phone, watch] : watches_)
    if (auto conn = watch.conn.lock()) conn->frames().unwatch();
}

std::vector<metrics::UnitRow> DriverConsole::unitRows() const {
  // One reading of the clock serves every row, so all units are judged at the same moment.
  const auto now = std::chrono::system_clock::now();
  std::vector<metrics::UnitRow> rows;
  for (const auto& unit : registry_->unitViews()) rows.push_back(unitRow(unit, now));
  return rows;
}

std::optional<std::string> DriverConsole::unitDetail(const std::string& phone) const {
  auto views = registry_->unitViews(phone);
  if (views.empty()) return std::nullopt;
  const UnitRegistry::UnitView& unit = views.front();
  const metrics::UnitRow row = unitRow(unit, std::chrono::system_clock::now());
  nlohmann::json doc = {{"phone", row.phone},
                        {"remote", row.remote},
                        {"state", row.state},
                        {"loginMs", row.loginMs},
                        {"lastOutcome", row.lastOutcome},
                        {"lastError", row.lastError},
                        {"exchangesOk", row.exchangesOk},
                        {"exchangesFailed", row.exchangesFailed}};
  std::map<std::string, std::string> points;
  nlohmann::json log = nlohmann::json::array();
  if (unit.stats) {
    points = unit.stats->lastPoints();
    for (const auto& line : unit.stats->logLines())
      log.push_back({{"ms", unixMs(line.at)},
                     {"level", line.level},
                     {"table", line.table},
                     {"device", line.device},
                     {"text", line.text}});
  }
  nlohmann::json devices = nlohmann::json::array();
  if (unit.group)
    for (const auto& d : unit.group->Devices) {
      // Stays JSON null when the device has no last point, so a configured device is listed either
      // way.
      nlohmann::json point = nullptr;
      if (auto it = points.find(d.Device.Id); it != points.end())
        point = it->second;
      devices.push_back({{"table", d.Device.Table}, {"id", d.Device.Id}, {"lastPoint", std::move(point)}});
    }
  doc["devices"] = std::move(devices);
  doc["log"] = std::move(log);
  nlohmann::json takeovers = nlohmann::json::array();
  const UnitRegistry::Takeovers taken = registry_->takeovers(phone);
  for (const auto& t : taken.recent) takeovers.push_back({{"ms", unixMs(t.at)}, {"from", t.from}, {"to", t.to}});
  doc["takeovers"] = {{"count", taken.count}, {"recent", std::move(takeovers)}};
  return dump(doc);
}

void DriverConsole::renew(const std::string& phone, const std::shared_ptr<modbus::UnitConnection>& conn) {
  const auto until = std::chrono::steady_clock::now() + kWatchLapse;
  std::lock_guard lock(watchMu_);
  // An existing entry is left as it is, so a renewal on the same connection only moves the
  // deadline. When the connection differs, the old one, if still alive, is unwatched before the
  // new one is watched, which keeps one watch per entry.
  auto [it, fresh] = watches_.try_emplace(phone);
  auto watched = it->second.conn.lock();
  if (fresh || watched != conn) {
    // A new watch, or the unit logged in again on a new connection.
    if (watched) watched->frames().unwatch();
    conn->frames().watch();
    it->second.conn = conn;
  }
  it->second.until = until;
}

void DriverConsole::housekeep() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(watchMu_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    // Kept entries are stepped over by hand, since erase() below already returns the next
    // iterator.
    if (it->second.until > now) {
      ++it;
      continue;
    }
    if (auto conn = it->second.conn.lock()) conn->frames().unwatch();
    it = watches_.erase(it);
  }
}

std::optional<std::string> DriverConsole::unitFrames(const std::string& phone, uint64_t after, bool watching) {
  auto views = registry_->unitViews(phone);
  if (views.empty() || !views.front().conn) return std::nullopt;
  const auto& conn = views.front().conn;
  // Done before the ring is read, so the watch is in place by then; a read without `watching`
  // neither starts nor extends one.
  if (watching) renew(phone, conn);
  uint64_t missed = 0;
  const auto records = conn->frames().since(after, &missed);
  nlohmann::json frames = nlohmann::json::array();
  for (const auto& r : records) {
    // Times are cut from nanoseconds to whole microseconds (1999 becomes 1), and a negative round
    // trip is sent as null.
    nlohmann::json f = {{"seq", r.seq},
                        {"tUs", r.unixNs / 1000},
                        {"kind", modbus::frameKindName(r.kind)},
                        {"truncated", r.truncated},
                        {"rttUs", r.roundTripNs < 0 ? nlohmann::json(nullptr) : nlohmann::json(r.roundTripNs / 1000)}};
    if (r.kind == modbus::FrameKind::Failure)
      f["text"] = std::string(r.bytes.begin(), r.bytes.end());
    else
      f["hex"] = hexSpaced(r.bytes);
    frames.push_back(std::move(f));
  }
  return dump({{"phone", phone},
               {"last", conn->frames().lastSeq()},
               {"missed", missed},
               {"budget", modbus::FrameRing::budget()},
               {"frames", std::move(frames)}});
}

std::optional<std::string> DriverConsole::clusterMembers() const {
  if (!cluster_) return std::nullopt;
  return clusterMembersJson(*cluster_, clusterName_);
}

}  // namespace services
