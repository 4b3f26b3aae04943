/*
 * Keeps the logged-in units by phone, together with the configuration snapshot they poll under,
 * and answers questions about both. A login enters through registerUnit, which creates a session
 * or gives the existing one its new connection, and pollLocked then hands a new session its
 * devices from the snapshot. A configuration change runs either through retire, retireSessions and
 * install, or through installKeepingUnits alone. One mutex guards the map, the snapshot and its
 * generation; the work on a connection is posted to the session's strand, so it happens after
 * these methods have let go. Readers copy shared pointers out under the lock and use them
 * afterwards.
 */
#include "services/session/unit_registry.h"

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

namespace services {

namespace {

// Splits the time into whole seconds for the calendar fields and a remainder for the fraction:
// 1500 ms after the epoch gives 1 s and 500 ms, written 1970-01-01T00:00:01.500Z.
std::string utcText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would share one static buffer between
  // threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Needs an executor that is a plain io_context executor: target() yields null for other types, a
// strand among them, and the result is dereferenced unchecked.
asio::io_context& contextOf(const asio::any_io_executor& ex) {
  return ex.target<asio::io_context::executor_type>()->context();
}

// The socket on `io`: a unit that logs in again may have been accepted on
// another io_context than the one its session runs on.
asio::ip::tcp::socket onContext(asio::ip::tcp::socket socket, asio::io_context& io) {
  // Contexts are compared by address; a socket already on the right one goes back untouched, with
  // its descriptor never released.
  if (&contextOf(socket.get_executor()) == &io) return socket;
  asio::error_code ec;
  // The protocol (IPv4 or IPv6) has to be read before release(), because the new socket object
  // needs it to adopt the bare descriptor.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;  // already broken: its first exchange will say so
  return asio::ip::tcp::socket(io, protocol, socket.release());
}

// The host part of a remote address text ("10.0.0.5:4321" -> "10.0.0.5",
// "[2001:db8::1]:4321" -> "[2001:db8::1]"): a unit's new connection always
// has a new port.
std::string_view hostOf(std::string_view remote) {
  // The last colon is the one before the port, as an IPv6 host has colons of its own. The result
  // points into `remote`, so it must not outlive that text.
  const size_t colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

}  // namespace

// Starting from an empty snapshot keeps snapshot_ from ever being null, so lookups need no check;
// configured_ is what tells this state from a real configuration.
UnitRegistry::UnitRegistry(std::shared_ptr<SessionShared> shared)
    : shared_(std::move(shared)), snapshot_(std::make_shared<ConfigSnapshot>()) {}

logger::Logger UnitRegistry::log() const {
  return logger::WithContext(logger::NewGroupContext(common::Context::background(), shared_->serviceId));
}

// The caller shares ownership: a snapshot swapped out meanwhile stays valid, unchanged, for as
// long as it is held.
std::shared_ptr<const ConfigSnapshot> UnitRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

uint64_t UnitRegistry::nextGeneration() {
  std::lock_guard lock(mu_);
  // Only looks ahead and reserves nothing: two calls with no install or retire between them get
  // the same number.
  return generation_ + 1;
}

void UnitRegistry::retire() {
  std::lock_guard lock(mu_);
  auto empty = std::make_shared<ConfigSnapshot>();
  // The empty snapshot uses up a generation too: after 3 was in force it becomes 4, and
  // nextGeneration then answers 5.
  empty->Generation = ++generation_;
  snapshot_ = std::move(empty);
  // While this is false unknownLocked finds no phone unknown, so logins between two configurations
  // are neither counted nor closed as unknown. Sessions already polling are not touched here;
  // retireSessions ends them.
  configured_ = false;
}

void UnitRegistry::install(std::shared_ptr<const ConfigSnapshot> snap) {
  const logger::Logger log = this->log();
  std::lock_guard lock(mu_);
  // max keeps the counter from going back when the snapshot carries a lower number than one
  // already used.
  generation_ = std::max(generation_, snap->Generation);
  snapshot_ = std::move(snap);
  configured_ = true;
  // Units whose login completed between the end of the old configuration
  // and now poll nothing yet: they poll under the new one.
  for (auto it = units_.begin(); it != units_.end();) {
    auto& [phone, unit] = *it;
    if (unit.polled) {
      ++it;
      continue;
    }
    pollLocked(phone, unit, log);
    if (!unknownLocked(phone)) {
      ++it;
      continue;
    }
    shared_->figures.unknownPhones.Increment();
    // The loop moves on here because closeUnknownLocked erases the element; incrementing the old
    // iterator afterwards would be undefined.
    it = closeUnknownPhones_ ? closeUnknownLocked(it, log) : std::next(it);
  }
}

void UnitRegistry::announceDropped(const std::string& phone, const Unit& unit) const {
  // The pointer is loaded once, so the test and the call see the same cluster. An epoch of 0 means
  // the registration was never announced, so there is nothing to withdraw.
  if (cluster::Cluster* c = cluster_.load(); c && unit.epoch != 0) c->dropped(phone, unit.epoch);
}

UnitRegistry::Units::iterator UnitRegistry::closeUnknownLocked(Units::iterator it, const logger::Logger& log) {
  const std::string& phone = it->first;
  log.Infof("手机号：{}没有找到对应的设备，按server.unknownPhone关闭连接！", phone);
  shared_->figures.unitsConnected.Decrement();
  announceDropped(phone, it->second);
  // The callback runs later on the session's strand, so it takes its own copy of the phone: the
  // reference above points at the map's key, which the erase destroys. The posted work keeps the
  // session itself alive.
  it->second.session->retire([phone = phone, log](common::Status closed) {
    if (!closed) log.Errorf("关闭 [{}] 错误,{}", phone, closed.error().text());
  });
  return units_.erase(it);
}

bool UnitRegistry::unknownLocked(const std::string& phone) const {
  if (!configured_) return false;
  auto group = snapshot_->group(phone);
  return !group || group->Devices.empty();
}

void UnitRegistry::retireSessions(const logger::Logger& log) {
  Units taken;
  {
    std::lock_guard lock(mu_);
    // Taking the whole map out in one swap lets the closing and waiting below run without mu_. A
    // login arriving from here on finds no entry and gets a new session.
    taken.swap(units_);
  }
  logPolled(log, taken);
  if (taken.empty()) return;
  shared_->figures.unitsConnected.Decrement(static_cast<double>(taken.size()));
  std::vector<std::future<void>> done;
  done.reserve(taken.size());
  for (auto& [phone, unit] : taken) {
    announceDropped(phone, unit);
    // Shared because std::function requires a copyable callable and a promise can only be moved.
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    unit.session->retire([phone = phone, finished, log](common::Status closed) {
      if (!closed) log.Errorf("关闭 [{}] 错误,{}", phone, closed.error().text());
      finished->set_value();
    });
  }
  // Blocks until each session's strand has run its callback, so it must not be called from an io
  // thread those strands depend on: the wait would hold up the very work it waits for.
  for (auto& f : done) f.wait();
}

void UnitRegistry::logPolled(const logger::Logger& log, const Units& units) {
  // Checked before the texts are built, so a large registry costs nothing here when debug records
  // are off.
  if (!log.enabled(logger::RecordLevel::Debug)) return;
  std::vector<std::string> shown;
  for (const auto& [phone, unit] : units)
    if (unit.polled) shown.push_back(fmt::format("{{Phone:{} Generation:{}}}", phone, unit.generation));
  // The map has no stable order; sorting makes successive records comparable.
  std::sort(shown.begin(), shown.end());
  log.Debugf("所有的定时任务:[{}]", fmt::join(shown, " "));
}

void UnitRegistry::logPolled(const logger::Logger& log) const {
  if (!log.enabled(logger::RecordLevel::Debug)) return;
  std::lock_guard lock(mu_);
  logPolled(log, units_);
}

void UnitRegistry::installKeepingUnits(std::shared_ptr<const ConfigSnapshot> snap) {
  const logger::Logger log = this->log();
  std::lock_guard lock(mu_);
  generation_ = std::max(generation_, snap->Generation);
  snapshot_ = std::move(snap);
  // Under the lock, like a registration: a login completing meanwhile is
  // handed its devices before or after, never the old ones after the new.
  // A unit whose phone has no devices left stays registered unpolled, or
  // is closed where server.unknownPhone says so (not counted again as an
  // unknown login: it logged in under a configuration that knew it).
  for (auto it = units_.begin(); it != units_.end();) {
    // Polled units are handed their group again too, unlike in install, since the devices or the
    // period may differ in the new snapshot.
    pollLocked(it->first, it->second, log);
    it = closeUnknownPhones_ && unknownLocked(it->first) ? closeUnknownLocked(it, log) : std::next(it);
  }
}

void UnitRegistry::registerUnit(const std::string& phone, asio::ip::tcp::socket socket,
                                std::shared_ptr<UnitStats> stats) {
  const logger::Logger log = this->log();
  std::lock_guard lock(mu_);
  // Decided before the map is touched: a refused login leaves no entry behind, and a unit already
  // registered under this phone keeps its connection.
  if (unknownLocked(phone)) {
    shared_->figures.unknownPhones.Increment();
    if (closeUnknownPhones_) {
      log.Debugf("手机号：{}没有找到对应的设备！", phone);
      log.Infof("手机号：{}没有找到对应的设备，按server.unknownPhone关闭连接！", phone);
      asio::error_code ec;
      socket.close(ec);
      return;
    }
  }
  auto [it, fresh] = units_.try_emplace(phone);
  Unit& unit = it->second;
  if (fresh) {
    auto strand = asio::make_strand(contextOf(socket.get_executor()));
    // The session gets a copy of the strand and the connection the strand itself. They must share
    // one, because the session closes and uses the connection from its own strand without further
    // locking.
    unit.session = std::make_shared<UnitSession>(phone, strand, shared_);
    unit.conn = modbus::UnitConnection::create(std::move(socket), std::move(strand));
  } else {
    const auto& strand = unit.session->strand();
    socket = onContext(std::move(socket), strand.get_inner_executor().context());
    unit.conn = modbus::UnitConnection::create(std::move(socket), strand);
    // Must come before unit.stats is replaced: the old figures hold the address the new login is
    // compared with. `stats` must not be null here.
    noteTakeover(phone, unit, *stats, log);
  }
  unit.stats = std::move(stats);
  unit.session->attach(unit.conn, unit.stats);
  // Every login here is a registration of its own, later than any the
  // cluster has seen: it wins over an older one elsewhere.
  if (cluster::Cluster* c = cluster_.load()) unit.epoch = c->registered(phone);
  if (!fresh) {
    shared_->figures.registrationsReplaced.Increment();
    log.Debugf("手机号[{}]对应的连接存在，只更新连接，不需要开启定时任务！", phone);
    // The session keeps its group and timer, so polled and generation still hold and pollLocked is
    // not needed.
    return;
  }
  // This figure follows the map: it rises only on insertion and falls wherever a unit is erased,
  // by one or, in retireSessions, by the number taken.
  shared_->figures.unitsConnected.Increment();
  log.Debugf("手机号[{}]对应的连接不存在，添加连接然后开启定时任务！", phone);
  pollLocked(phone, unit, log);
}

void UnitRegistry::noteTakeover(const std::string& phone, Unit& unit, const UnitStats& stats,
                                const logger::Logger& log) {
  if (!unit.stats || hostOf(unit.stats->remote()) == hostOf(stats.remote())) return;
  shared_->figures.takeovers.Increment();
  log.Warnf("手机号[{}]的连接被来自{}的登录接管，原连接来自{}", phone, stats.remote(), unit.stats->remote());
  ++unit.takeovers;
  // Drops the oldest before adding, so the list stays at kTakeoversKept while the counter goes on:
  // after 11 take-overs it says 11 and the list holds the last 10.
  if (unit.recentTakeovers.size() == kTakeoversKept) unit.recentTakeovers.erase(unit.recentTakeovers.begin());
  unit.recentTakeovers.push_back({std::chrono::system_clock::now(), unit.stats->remote(), stats.remote()});
}

std::optional<std::string> UnitRegistry::liveConnection(const std::string& phone,
                                                        std::chrono::system_clock::time_point now) const {
  std::shared_ptr<UnitStats> stats;
  std::shared_ptr<const ConfigSnapshot> snap;
  {
    std::lock_guard lock(mu_);
    auto it = units_.find(phone);
    if (it == units_.end() || !it->second.polled || !it->second.stats) return std::nullopt;
    stats = it->second.stats;
    snap = snapshot_;
  }
  auto group = snap->group(phone);
  const auto answered = stats->lastAnswer();
  if (!group || !answered || stats->lastExchangeFailed()) return std::nullopt;
  // With a period of 60 s and a time-out of 3 s, an answer 63 s old is still live and one 64 s old
  // is not. A negative time-out counts as zero rather than narrowing the window.
  const auto window = group->period() + std::max(shared_->link.Timeout, std::chrono::nanoseconds::zero());
  if (now - *answered > window) return std::nullopt;
  return stats->remote();
}

void UnitRegistry::pollLocked(const std::string& phone, Unit& unit, const logger::Logger& log) {
  auto group = snapshot_->group(phone);
  if (!group)
    log.Debugf("手机号：{}没有找到对应的设备！", phone);
  else
    log.Debugf("手机号：{}对应的设备数：{}", phone, group->Devices.size());
  if (!group || group->Devices.empty()) {
    // A unit that was not polling has nothing to stop, so its strand is spared the call.
    if (unit.polled) unit.session->poll(nullptr);
    unit.polled = false;
    return;
  }
  // poll refuses a period it cannot keep and stops earlier polling as well, so clearing polled
  // matches what the session does.
  if (!unit.session->poll(std::move(group))) {  // the connection stays, not polled
    unit.polled = false;
    return;
  }
  unit.polled = true;
  // Set only on success; an unpolled unit therefore still shows the generation it last polled
  // under, or 0.
  unit.generation = snapshot_->Generation;
}

bool UnitRegistry::retireRegistration(const std::string& phone, uint64_t epoch) {
  const logger::Logger log = this->log();
  std::shared_ptr<UnitSession> session;
  {
    std::lock_guard lock(mu_);
    auto it = units_.find(phone);
    // Registered here again since: that registration is the later one.
    if (it == units_.end() || it->second.epoch != epoch) return false;
    // Only the session is moved out; the entry's epoch is still intact for announceDropped, which
    // must run before the erase.
    session = std::move(it->second.session);
    announceDropped(phone, it->second);
    units_.erase(it);
    shared_->figures.unitsConnected.Decrement();
  }
  session->retire([phone, log](common::Status closed) {
    if (!closed) log.Errorf("关闭 [{}] 错误,{}", phone, closed.error().text());
  });
  // Returned once the unit is out of the registry; the close itself may still be pending on the
  // strand.
  return true;
}

std::vector<std::pair<std::string, uint64_t>> UnitRegistry::heldPhones() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(units_.size());
  for (const auto& [phone, unit] : units_)
    if (unit.epoch != 0) out.emplace_back(phone, unit.epoch);
  return out;
}

UnitRegistry::Takeovers UnitRegistry::takeovers(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  if (it == units_.end()) return {};
  // Copied under the lock, since a login may change the list at any moment. The history lives in
  // the unit's entry, so it starts from zero once the unit leaves and registers again.
  return {it->second.takeovers, it->second.recentTakeovers};
}

// Null for a phone not registered. A session handed out may be retired while the caller holds it;
// its commands then fail with a reply saying so.
std::shared_ptr<UnitSession> UnitRegistry::session(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  return it == units_.end() ? nullptr : it->second.session;
}

// The connection of the latest login at this moment; a later login replaces it in the registry,
// not in the caller's hands.
std::shared_ptr<modbus::UnitConnection> UnitRegistry::connection(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  return it == units_.end() ? nullptr : it->second.conn;
}

std::shared_ptr<UnitStats> UnitRegistry::unitStats(const std::string& phone) const {
  std::lock_guard lock(mu_);
  auto it = units_.find(phone);
  return it == units_.end() ? nullptr : it->second.stats;
}

size_t UnitRegistry::connectionCount() const {
  std::lock_guard lock(mu_);
  return units_.size();
}

std::vector<UnitRegistry::UnitState> UnitRegistry::units() const {
  std::lock_guard lock(mu_);
  std::vector<UnitState> out;
  out.reserve(units_.size());
  for (const auto& [phone, unit] : units_) out.push_back({phone, unit.polled, unit.generation});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Phone < b.Phone; });
  return out;
}

std::vector<UnitRegistry::UnitView> UnitRegistry::unitViews(const std::optional<std::string>& phone) const {
  std::vector<UnitView> out;
  std::shared_ptr<const ConfigSnapshot> snap;
  {
    // The groups are looked up after the lock: io threads take it too.
    std::lock_guard lock(mu_);
    snap = snapshot_;
    if (phone) {
      if (auto it = units_.find(*phone); it != units_.end())
        out.push_back({it->first, it->second.conn, it->second.stats, nullptr});
    } else {
      out.reserve(units_.size());
      for (const auto& [p, unit] : units_) out.push_back({p, unit.conn, unit.stats, nullptr});
    }
  }
  // All rows are resolved against the one snapshot taken with them, so a reconfiguration in
  // between cannot mix two configurations in a result.
  for (UnitView& v : out) v.group = snap->group(v.phone);
  return out;
}

std::string UnitRegistry::unitsJson(const std::optional<std::string>& phone) const {
  std::vector<UnitView> rows = unitViews(phone);
  std::sort(rows.begin(), rows.end(), [](const UnitView& a, const UnitView& b) { return a.phone < b.phone; });
  nlohmann::json units = nlohmann::json::array();
  for (const UnitView& row : rows) {
    nlohmann::json u;
    u["phone"] = row.phone;
    nlohmann::json devices = nlohmann::json::array();
    // A unit without a group keeps an empty devices array, so the key is present in each row.
    if (row.group)
      for (const auto& d : row.group->Devices) devices.push_back({{"table", d.Device.Table}, {"id", d.Device.Id}});
    u["devices"] = std::move(devices);
    if (const UnitStats* s = row.stats.get()) {
      u["remote"] = s->remote();
      u["loginTime"] = utcText(s->loginTime());
      const auto last = s->lastPoll();
      // An explicit null tells a unit not polled yet from one whose time is known.
      u["lastPollTime"] = last ? nlohmann::json(utcText(*last)) : nlohmann::json(nullptr);
      u["lastPollOutcome"] = pollOutcomeName(s->lastPollOutcome());
      u["exchangesOk"] = s->exchangesOk();
      u["exchangesFailed"] = s->exchangesFailed();
      u["lastError"] = s->lastError();
    }
    units.push_back(std::move(u));
  }
  // Phone numbers, ids and error texts are whatever the units and the
  // start document sent: dump them with invalid UTF-8 replaced, not thrown.
  return nlohmann::json{{"units", std::move(units)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace services
