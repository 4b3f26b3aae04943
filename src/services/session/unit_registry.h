#pragma once
// The registry of logged-in units: phone -> its session, and the
// configuration snapshot in force. Registering a phone is one step, under
// one lock: a new phone gets a session (polled when the snapshot has devices
// for it), a known phone's session gets the new connection. A
// reconfiguration either retires every session of the old snapshot or
// keeps them all, handing each its devices in the new one.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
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

  // ---- units
  // Registers the logged-in `socket` under `phone`: insert or replace, one
  // step.
  void registerUnit(const std::string& phone, asio::ip::tcp::socket socket, std::shared_ptr<UnitStats> stats);
  std::shared_ptr<UnitSession> session(const std::string& phone) const;
  std::shared_ptr<modbus::UnitConnection> connection(const std::string& phone) const;
  std::shared_ptr<UnitStats> unitStats(const std::string& phone) const;
  size_t connectionCount() const;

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
  std::vector<UnitView> unitViews(const std::optional<std::string>& phone = std::nullopt) const;

 private:
  struct Unit {
    std::shared_ptr<UnitSession> session;
    std::shared_ptr<modbus::UnitConnection> conn;  // the latest login's
    std::shared_ptr<UnitStats> stats;
    bool polled = false;
    uint64_t generation = 0;  // of the snapshot it polls under
  };
  // With mu_ held: has the unit poll its devices in the snapshot in force,
  // or says why there are none (and stops a polling that had some).
  void pollLocked(const std::string& phone, Unit& unit, const logger::Logger& log);
  static void logPolled(const logger::Logger& log, const std::unordered_map<std::string, Unit>& units);
  logger::Logger log() const;

  const std::shared_ptr<SessionShared> shared_;
  mutable std::mutex mu_;  // guards snapshot_ and units_; never held across I/O
  std::shared_ptr<const ConfigSnapshot> snapshot_;
  std::unordered_map<std::string, Unit> units_;
  uint64_t generation_ = 0;
};

}  // namespace services
