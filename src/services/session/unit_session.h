#pragma once
// UnitSession: the owner of one logged-in unit (one phone) for as long as
// it stays registered: until a reconfiguration that closes the units, or for
// good where reconfigurations keep them (then it is handed each new
// configuration's devices and polls them from its next run). It holds the unit's
// current connection, polls the unit's devices on a steady timer and takes
// write commands through its own queue. Everything it does runs on its
// strand, one exchange at a time: that is what keeps a poll run's and a
// command's frames apart on the byte stream.
//
// A unit that logs in again hands the session its new connection, which is
// taken between two exchanges; the session, its timer and its figures stay.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "host/contracts.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "modbus/client.h"
#include "modbus/connection.h"
#include "modbus/tcprtu.h"
#include "services/publish/device_point.h"
#include "services/publish/publisher.h"
#include "services/publish/reporter.h"
#include "services/session/snapshot.h"
#include "services/session/unit_stats.h"

namespace services {

struct ReadArea;

// What every session of the driver shares; made once by the driver.
struct SessionShared {
  SessionShared(modbus::LinkPolicy link, std::string serviceId, metrics::Metrics& figures)
      : link(std::move(link)),
        serviceId(std::move(serviceId)),
        serviceContext(logger::NewGroupContext(common::Context::background(), this->serviceId)),
        figures(figures) {}

  const modbus::LinkPolicy link;  // time-out, quiet guard and trace of every exchange
  const std::string serviceId;    // the group field of the process log records
  const common::Context serviceContext;  // carries serviceId; the devices' log contexts start from it
  metrics::Metrics& figures;
  // The App given with the latest configuration; none before the first.
  std::atomic<driver::App*> app{nullptr};
  // What follows a device's read: its point and its lines, written through
  // `app` on the thread the publisher chooses; some on the publishing
  // threads (`reporter`), which finish their work before the publisher goes.
  Publisher publisher{app, reporter};
  Reporter reporter;
};

class UnitSession : public std::enable_shared_from_this<UnitSession> {
 public:
  using Strand = modbus::UnitConnection::Strand;
  using Clock = std::chrono::steady_clock;
  // One write exchange of a command, made on the station's client.
  using Exchange = std::function<asio::awaitable<modbus::Reply>(modbus::Client&)>;

  UnitSession(std::string phone, Strand strand, std::shared_ptr<SessionShared> shared);
  ~UnitSession();
  UnitSession(const UnitSession&) = delete;
  UnitSession& operator=(const UnitSession&) = delete;

  const std::string& phone() const { return phone_; }
  const Strand& strand() const { return strand_; }
  metrics::Metrics& figures() const { return shared_->figures; }

  // The following may be called from any thread; they take effect on the
  // strand.
  //
  // The unit's connection from now on (the first, or a new login's), with
  // the figures of that login. Taken between exchanges.
  void attach(std::shared_ptr<modbus::UnitConnection> conn, std::shared_ptr<UnitStats> stats);
  // Polls `group`'s devices every group->period() from now on. A session
  // not polling yet has its first run one period from now; one that polls
  // takes the new devices from its next run (a run under way finishes with
  // the devices it began with), and a new period from its next tick, which
  // comes one new period after the last tick (at once if that is past).
  // None, or a group without devices: polling stops, the session and its
  // connection stay. False (the failure written, polling stopped) when the
  // period cannot be kept.
  bool poll(std::shared_ptr<const PhoneGroup> group);
  // Ends the session: no more runs, queued commands fail, the connection is
  // closed; `closed` gets the outcome of the close.
  void retire(std::function<void(common::Status)> closed);

  // Runs one exchange of a command on station `station`, queued behind the
  // exchange going on, and waits for it until `deadline`. An exchange whose
  // deadline has passed when its turn comes is never sent. For threads that
  // do not run an io_context (gRPC threads).
  modbus::Reply command(uint8_t station, Exchange exchange, Clock::time_point deadline);

  // Ticks that found the previous run still going (and were skipped).
  uint64_t ticksSkipped() const { return skipped_.load(std::memory_order_relaxed); }

  // One poll run of `group` (session_poll.cpp); on the strand, when no
  // other run is going. The timer runs it; benchmarks run it by hand.
  asio::awaitable<void> pollRun(std::shared_ptr<const PhoneGroup> group);
  // readCommand: reads every block of the device; fails only when the
  // device has no plan. On the strand.
  // `into` is cleared first; its room is reused.
  asio::awaitable<common::Status> readDevice(const common::Context& ctx, const PlannedDevice& device,
                                             DeviceReading& into);

 private:
  struct Queued {
    uint8_t station;
    Exchange exchange;
    Clock::time_point deadline;
    std::function<void(modbus::Reply)> done;
  };

  static asio::awaitable<void> work(std::shared_ptr<UnitSession> self);
  static asio::awaitable<void> tick(std::shared_ptr<UnitSession> self);
  // `t` plus `period`, the clock's last instant where that would wrap round.
  static Clock::time_point later(Clock::time_point t, Clock::duration period);
  // poll(), on the strand.
  void takeGroup(std::shared_ptr<const PhoneGroup> group);
  void wake();
  // What may happen between two exchanges: a new connection is taken, the
  // queued commands' exchanges run.
  asio::awaitable<void> betweenExchanges();
  // True when something waits for that gap (a coroutine's frame per block
  // is spared when nothing does).
  bool waitsBetweenExchanges() const { return pendingConn_ || !queue_.empty(); }
  void takeNewConnection();
  modbus::Client& clientOf(uint8_t station);
  void failQueued(const std::string& why);

  // readDevice, and with a job the poll run's reading (session_poll.cpp).
  asio::awaitable<common::Status> readBlocks(const common::Context& ctx, const PlannedDevice& planned,
                                             DeviceReading& result, DevicePoint* job);
  bool pointOfRead(const common::Context& deviceCtx, const std::shared_ptr<const PhoneGroup>& group,
                   const PlannedDevice& planned, std::shared_ptr<DevicePoint> job, const common::Status& read,
                   UnitStats* stats);
  bool takeBlock(const common::Context& ctx, const PlannedDevice& planned, size_t b, const ReadArea& a,
                 const modbus::Reply& reply, Clock::duration took, DeviceReading& result, DevicePoint* job);
  // The job to read the next device into: the last one when its point's
  // reports are done with it, else a new one.
  std::shared_ptr<DevicePoint> freeJob();
  void refusePoll(const PhoneGroup& group, const std::string& fault);
  void deviceLine(DevicePoint* job, const models::Device& device, std::string text);
  logger::Logger log() const;
  // The log contexts of `group`'s devices (service, table, device), made
  // once per configuration rather than once per device and run; devices of
  // one table share its part.
  const std::vector<common::Context>& deviceContexts(const std::shared_ptr<const PhoneGroup>& group);

  const std::string phone_;
  const Strand strand_;
  const std::shared_ptr<SessionShared> shared_;

  // On the strand only.
  std::shared_ptr<modbus::TCPRTUClientHandler> link_;
  std::shared_ptr<modbus::UnitConnection> pendingConn_;
  std::shared_ptr<UnitStats> stats_, pendingStats_;
  std::map<uint8_t, std::unique_ptr<modbus::Client>> clients_;  // per station, over link_
  // A list rather than a deque: an empty deque still holds a block of
  // half a kilobyte, and nearly every unit's queue is empty for good.
  std::list<Queued> queue_;
  std::shared_ptr<const PhoneGroup> group_;  // none: not polled; each run takes the one in force
  std::shared_ptr<const PhoneGroup> contextsOf_;
  std::vector<common::Context> deviceContexts_;  // of contextsOf_'s devices
  std::shared_ptr<DevicePoint> job_;             // see freeJob()
  // The device read in a run: its id and model, and its readings only
  // while the debug record, which shows them whole, is written.
  DeviceReading runReading_;
  modbus::Bytes blockData_;  // a read block's data while it is decoded; its room kept
  asio::steady_timer wake_;
  asio::steady_timer pollTimer_;
  // The last tick, or when polling began: the next tick is one period on.
  Clock::time_point tickAnchor_;
  bool ticking_ = false;  // the timer's coroutine is alive
  bool pollDue_ = false;
  bool polling_ = false;
  bool retired_ = false;

  std::atomic<uint64_t> skipped_{0};
};

}  // namespace services
