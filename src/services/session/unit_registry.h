#pragma once
// The registry of logged-in units: phone -> its session, and the
// configuration snapshot in force. Registering a phone is one step, under
// one lock: a new phone gets a session (polled when the snapshot has devices
// for it), a known phone's session gets the new connection. A
// reconfiguration either retires every session of the old snapshot or
// keeps them all, handing each its devices in the new one.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "services/cluster/cluster.h"
#include "services/session/snapshot.h"
#include "services/session/unit_session.h"
#include "services/session/unit_stats.h"

namespace services {

class UnitRegistry {
 public:
  explicit UnitRegistry(std::shared_ptr<SessionShared> shared);
  UnitRegistry(const UnitRegistry&) = delete;
  UnitRegistry& operator=(const UnitRegistry&) = delete;

  SessionShared& shared() { return *shared_; }
  void setApp(driver::App* app) { shared_->app.store(app); }
  // Dg: the App given with the latest configuration.
  driver::App* Dg() const { return shared_->app.load(); }

  // ---- configuration
  std::shared_ptr<const ConfigSnapshot> snapshot() const;
  // The generation the next snapshot gets.
  uint64_t nextGeneration();
  // Swaps `snap` in; units that logged in while no configuration was in
  // force start polling under it.
  void install(std::shared_ptr<const ConfigSnapshot> snap);
  // Ends the configuration in force: an empty snapshot replaces it, so a
  // login completing from now on polls nothing of the old groups.
  void retire();
  // Retires every session (closing its connection), removes them from the
  // registry and waits until all are closed.
  void retireSessions(const logger::Logger& log);
  // Swaps `snap` in and keeps every session and connection: each registered
  // unit polls its devices in `snap` from its next run, one whose phone has
  // none left stops being polled and stays registered.
  void installKeepingUnits(std::shared_ptr<const ConfigSnapshot> snap);
  // The units being polled, at debug level ("所有的定时任务:[...]").
  void logPolled(const logger::Logger& log) const;

  // ---- the cluster
  // With several instances: every registration is announced to `cluster`
  // and every unit that leaves the registry is announced as dropped. Set
  // before the unit port opens; none: a single process.
  void setCluster(cluster::Cluster* cluster) { cluster_.store(cluster); }
  // Another instance registered `phone` later: retires its session here
  // (closing the connection) and takes it out, unless the phone registered
  // here again since the registration `epoch`. False: nothing retired.
  bool retireRegistration(const std::string& phone, uint64_t epoch);
  // The phones registered here with their registrations' epochs.
  std::vector<std::pair<std::string, uint64_t>> heldPhones() const;

  // ---- units
  // server.unknownPhone close: a unit whose phone has no devices in the
  // configuration in force is closed rather than kept registered.
  void setCloseUnknownPhones(bool close) { closeUnknownPhones_ = close; }
  // Registers the logged-in `socket` under `phone`: insert or replace, one
  // step. A replacement from another address is a take-over: logged,
  // counted and kept for the unit's console page.
  void registerUnit(const std::string& phone, asio::ip::tcp::socket socket, std::shared_ptr<UnitStats> stats);
  std::shared_ptr<UnitSession> session(const std::string& phone) const;
  std::shared_ptr<modbus::UnitConnection> connection(const std::string& phone) const;
  std::shared_ptr<UnitStats> unitStats(const std::string& phone) const;
  size_t connectionCount() const;
  // The remote address of `phone`'s registered connection when it is live
  // at `now`: its last exchange succeeded, within one poll period and one
  // exchange time-out. None: no such unit, or not live.
  std::optional<std::string> liveConnection(const std::string& phone, std::chrono::system_clock::time_point now) const;

  // A login from another address that replaced a unit's connection.
  struct Takeover {
    std::chrono::system_clock::time_point at;
    std::string from, to;  // the replaced connection's remote address, the new one's
  };
  static constexpr size_t kTakeoversKept = 10;
  // What the registry holds for one phone.
  struct UnitState {
    std::string Phone;
    bool Polled = false;      // its session polls devices
    uint64_t Generation = 0;  // of the configuration whose groups it polls
  };
  std::vector<UnitState> units() const;
  // The operations view of the registered units (/units), ordered by
  // phone; `phone` set: that unit only.
  std::string unitsJson(const std::optional<std::string>& phone) const;
  // What the operations console shows of the registered units; `phone`
  // set: that unit only.
  struct UnitView {
    std::string phone;
    std::shared_ptr<modbus::UnitConnection> conn;
    std::shared_ptr<UnitStats> stats;
    std::shared_ptr<const PhoneGroup> group;  // none: no devices in the configuration
  };
  // `phone`'s take-overs since it was registered under this configuration:
  // how many, and the last kTakeoversKept, oldest first.
  struct Takeovers {
    uint64_t count = 0;
    std::vector<Takeover> recent;
  };
  Takeovers takeovers(const std::string& phone) const;
  std::vector<UnitView> unitViews(const std::optional<std::string>& phone = std::nullopt) const;

 private:
  struct Unit {
    std::shared_ptr<UnitSession> session;
    std::shared_ptr<modbus::UnitConnection> conn;  // the latest login's
    std::shared_ptr<UnitStats> stats;
    bool polled = false;
    uint64_t generation = 0;  // of the snapshot it polls under
    uint64_t takeovers = 0;
    std::vector<Takeover> recentTakeovers;  // empty (no allocation) until the first
    uint64_t epoch = 0;  // of its latest registration in the cluster; 0: no cluster
  };
  // With mu_ held: a take-over of `unit` by the login of `stats`, when it
  // comes from another address than the connection it replaces.
  void noteTakeover(const std::string& phone, Unit& unit, const UnitStats& stats, const logger::Logger& log);
  // With mu_ held: a configuration is in force and has no devices for `phone`.
  bool unknownLocked(const std::string& phone) const;
  // With mu_ held: has the unit poll its devices in the snapshot in force,
  // or says why there are none (and stops a polling that had some).
  void pollLocked(const std::string& phone, Unit& unit, const logger::Logger& log);
  using Units = std::unordered_map<std::string, Unit>;
  static void logPolled(const logger::Logger& log, const Units& units);
  // With mu_ held: closes the unit at `it`, whose phone has no devices, and
  // takes it out of the registry; the iterator past it.
  Units::iterator closeUnknownLocked(Units::iterator it, const logger::Logger& log);
  logger::Logger log() const;
  // A unit that left the registry, announced to the cluster (which only
  // queues the announcement: safe under mu_).
  void announceDropped(const std::string& phone, const Unit& unit) const;

  const std::shared_ptr<SessionShared> shared_;
  std::atomic<cluster::Cluster*> cluster_{nullptr};
  mutable std::mutex mu_;  // guards snapshot_ and units_; never held across I/O
  std::shared_ptr<const ConfigSnapshot> snapshot_;
  Units units_;
  uint64_t generation_ = 0;
  bool configured_ = false;  // a configuration is in force (installed, not retired)
  std::atomic<bool> closeUnknownPhones_{false};
};

}  // namespace services
