#pragma once
// The driver's shared state: the io_contexts and their threads that carry
// the unit server, the scheduler and every Modbus exchange; the registry of
// logged-in units (phone -> connection, with the unit's poll job); the
// device groups; the configuration snapshot in force; the App handle; and
// the publishing side that takes the App's broker calls off the io threads.
//
// Its operations are implemented by path: server/ (listener, login,
// registration), poll/ (poll runs, reading, publishing).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "host/contracts.h"
#include "logger/logger.h"
#include "modbus/client.h"
#include "modbus/connection.h"
#include "services/grouping/groups.h"
#include "services/poll/scheduler.h"
#include "services/reporter.h"
#include "services/snapshot.h"
#include "services/unit_stats.h"

namespace services {

class Client {
  // One io_context per io thread. A unit's socket, strand, poll timer and
  // runs all live on one of them (units are spread round robin), so an
  // exchange never wakes another thread: on a shared context every handler
  // could wake an idle thread, a futex call and often a cross-core
  // interrupt, which cost more than the exchange itself. The first also
  // serves the listener. First, so that they exist before the scheduler.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;

 public:
  // `ioThreads` 0: the number of cores, at least 2.
  explicit Client(size_t ioThreads = 0);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::io_context& io() { return *ios_.front(); }
  Reporter& reporter() { return reporter_; }

  // Dg: the App given with the latest configuration.
  void setApp(driver::App* app) { app_.store(app); }
  driver::App* Dg() const { return app_.load(); }

  // Devices: the device groups of the latest configuration, as built.
  DeviceGroups Devices;
  // C: the poll jobs.
  Scheduler C;

  // ---- configuration
  std::shared_ptr<const ConfigSnapshot> snapshot() const;
  // The generation the next snapshot gets.
  uint64_t nextGeneration();
  // Swaps `snap` in; units that logged in while no configuration was in
  // force are registered against it.
  void install(std::shared_ptr<const ConfigSnapshot> snap);
  // Ends the configuration in force: an empty snapshot replaces it, so a
  // login completing from now on gets no poll job of the old groups.
  void retire();
  // Removes every poll job (logged at debug level first, as a list).
  void removeJobs(const logger::Logger& log);
  // Closes every registered connection, one task each, removes them from
  // the registry and waits until all are done.
  void closeConnections(const logger::Logger& log);

  // ---- unit server (server/)
  // Opens the unit listener on "server.port" and starts accepting.
  common::Status ReadRun();
  std::shared_ptr<modbus::UnitConnection> connection(const std::string& phone) const;
  size_t connectionCount() const;
  // The port the listener is bound to (0 before ReadRun).
  uint16_t port() const { return port_.load(); }
  // A unit is registered this long after its login (10 s; tests shorten it).
  void setHoldOff(std::chrono::milliseconds d) { holdOff_ = d; }

  // What the registry holds for one phone.
  struct UnitState {
    std::string Phone;
    bool Polled = false;      // has a poll job
    uint64_t Generation = 0;  // of the configuration whose groups the job polls
  };
  std::vector<UnitState> units() const;
  // The operations view of the registered units (/units), ordered by
  // phone; `phone` set: that unit only.
  std::string unitsJson(const std::optional<std::string>& phone) const;
  std::shared_ptr<UnitStats> unitStats(const std::string& phone) const;
  // What the operations console shows of the registered units; `phone`
  // set: that unit only.
  struct UnitView {
    std::string phone;
    std::shared_ptr<modbus::UnitConnection> conn;
    std::shared_ptr<UnitStats> stats;
    std::shared_ptr<const PhoneGroup> group;  // none: no devices in the configuration
  };
  std::vector<UnitView> unitViews(const std::optional<std::string>& phone = std::nullopt) const;
  // Pieces of publishing work waiting.
  size_t publishingBacklog() const { return reporter_.waiting(); }

  // ---- poll (poll/)
  // One run of a phone's poll job.
  asio::awaitable<void> pollRun(std::string phone, std::shared_ptr<const PhoneGroup> group);
  // Reads every block of the device; fails only when the device has no plan.
  asio::awaitable<common::Result<DeviceReading>> readCommand(const common::Context& ctx, modbus::Client& client,
                                                             const PlannedDevice& device, UnitStats* stats = nullptr);
  // Turns a read result into a point and hands it to the App; the outcome
  // of the publication is reported from the publishing side.
  // The readings' values are moved into the point.
  common::Status sendTopicValue(const common::Context& ctx, DeviceReading* record, const std::string& phone);

 private:
  struct Unit {
    std::shared_ptr<modbus::UnitConnection> conn;
    std::optional<EntryID> job;
    uint64_t generation = 0;  // of the snapshot the job was made from
    std::shared_ptr<UnitStats> stats;
  };

  asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  asio::awaitable<void> handlerConn(asio::ip::tcp::socket conn);
  // Registers under the phone (insert or replace, one step) and adds the
  // phone's poll job when it is new.
  void registerUnit(const std::string& phone, std::shared_ptr<modbus::UnitConnection> conn,
                    std::shared_ptr<UnitStats> stats);
  // With mu_ held: adds the phone's poll job for the snapshot in force, or
  // says why there is none.
  void addJobLocked(const std::string& phone, Unit& unit, const logger::Logger& log);
  // Reports to the App from the publishing side (never on an io thread).
  void report(const std::string& key, std::function<void(driver::App&)> call);
  logger::Logger serverLog() const;

  Reporter reporter_;
  std::atomic<driver::App*> app_{nullptr};

  mutable std::mutex mu_;  // guards snapshot_ and units_; never held across I/O
  std::shared_ptr<const ConfigSnapshot> snapshot_;
  std::unordered_map<std::string, Unit> units_;
  uint64_t generation_ = 0;

  // The context of the next accepted unit.
  asio::io_context& nextIo();
  std::atomic<size_t> nextIo_{0};

  std::atomic<uint16_t> port_{0};
  std::atomic<std::chrono::milliseconds> holdOff_{std::chrono::seconds(10)};
  std::vector<std::thread> threads_;
};

}  // namespace services
