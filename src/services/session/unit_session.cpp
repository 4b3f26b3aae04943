#include "services/session/unit_session.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "common/exception.h"

namespace services {

namespace {

// Hands a wait's error back as a value: cancelling a timer is the ordinary way to wake a coroutine
// here and would otherwise throw.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

void logFailure(const char* what, std::exception_ptr e) {
  if (e) logger::Errorf("{}: {}", what, common::exceptionText(e));
}

asio::io_context* contextOf(const UnitSession::Strand& strand) { return &strand.get_inner_executor().context(); }

modbus::Reply linkFailure(const char* text, modbus::LinkFault fault) {
  return modbus::Reply{{}, modbus::linkError(text, fault), {}};
}

// What a command queued in a session that has ended gets.
std::string endedText(const std::string& phone) {
  return fmt::format("手机号{}的会话已结束(配置已更换或驱动停止)", phone);
}

}  // namespace

UnitSession::UnitSession(std::string phone, Strand strand, std::shared_ptr<SessionShared> shared)
    : phone_(std::move(phone)),
      strand_(std::move(strand)),
      shared_(std::move(shared)),
      wake_(strand_),
      pollTimer_(strand_) {}

UnitSession::~UnitSession() = default;

logger::Logger UnitSession::log() const {
  return logger::WithContext(logger::NewGroupContext(common::Context::background(), shared_->serviceId));
}

void UnitSession::attach(std::shared_ptr<modbus::UnitConnection> conn, std::shared_ptr<UnitStats> stats) {
  asio::post(strand_, [self = shared_from_this(), conn = std::move(conn), stats = std::move(stats)]() mutable {
    if (self->retired_) {
      (void)conn->closeOnStrand();
      return;
    }
    const bool first = !self->link_;
    self->pendingConn_ = std::move(conn);
    self->pendingStats_ = std::move(stats);
    if (!first) return self->wake();
    // Sets link_ before this handler ends, so a second attach() finds it and does not start
    // another work().
    self->takeNewConnection();
    asio::co_spawn(self->strand_, work(self), [](std::exception_ptr e) { logFailure("unit session", e); });
  });
}

bool UnitSession::poll(std::shared_ptr<const PhoneGroup> group) {
  bool kept = true;
  if (group && !group->Devices.empty()) {
    if (auto fault = group->periodFault()) {
      refusePoll(*group, *fault);
      group.reset();  // a polling under an earlier configuration stops too
      kept = false;
    }
  }
  asio::post(strand_, [self = shared_from_this(), group = std::move(group)]() mutable {
    if (!self->retired_) self->takeGroup(std::move(group));
  });
  return kept;
}

// No timer for a period it cannot keep: the texts of a job that could not
// be added, under the group's first device. The connection stays.
void UnitSession::refusePoll(const PhoneGroup& group, const std::string& fault) {
  logger::Errorf("手机号：{}下的设备启动定时任务失败:{}", phone_, fault);
  const models::Device& first = group.Devices.front().Device;
  shared_->publisher.line(phone_, nullptr, first.Table, first.Id, "定时任务失败:" + fault);
}

void UnitSession::takeGroup(std::shared_ptr<const PhoneGroup> group) {
  if (!group || group->Devices.empty()) {
    group_.reset();
    pollDue_ = false;
    pollTimer_.cancel();  // the timer's coroutine ends
    return;
  }
  const std::shared_ptr<const PhoneGroup> before = std::move(group_);
  group_ = std::move(group);
  if (!before) tickAnchor_ = Clock::now();
  if (!ticking_) {
    ticking_ = true;
    asio::co_spawn(strand_, tick(shared_from_this()), [](std::exception_ptr e) { logFailure("poll timer", e); });
    return;
  }
  // The timer waits for a tick aimed with the old period (or, stopped a
  // moment ago, is on its way out): aimed again from the anchor.
  if (!before || before->period() != group_->period()) pollTimer_.cancel();
}

void UnitSession::retire(std::function<void(common::Status)> closed) {
  asio::post(strand_, [self = shared_from_this(), closed = std::move(closed)] {
    // Set before the cancel and the wake, since the coroutines they resume look at it to know they
    // must end.
    self->retired_ = true;
    self->pollTimer_.cancel();
    self->failQueued(endedText(self->phone_));
    if (self->pendingConn_) (void)self->pendingConn_->closeOnStrand();
    self->pendingConn_.reset();
    common::Status status;
    if (self->link_) status = self->link_->connection()->closeOnStrand();
    self->wake();
    if (closed) closed(std::move(status));
  });
}

// Nothing is remembered when work() is not asleep; it checks the queue, pendingConn_ and pollDue_
// itself before sleeping, and on one strand nothing can slip in between.
void UnitSession::wake() { wake_.cancel(); }

void UnitSession::takeNewConnection() {
  if (!pendingConn_) return;
  // The handler object stays the same across logins, so the clients in clients_ built over it
  // remain usable.
  if (!link_) {
    link_ = modbus::NewTCPRTUClientHandler(std::move(pendingConn_), shared_->link);
  } else {
    // The connection it replaces is closed when the last holder lets go.
    link_->attach(std::move(pendingConn_));
  }
  pendingConn_.reset();
  stats_ = std::move(pendingStats_);
}

modbus::Client& UnitSession::clientOf(uint8_t station) {
  auto& client = clients_[station];
  if (!client) client = modbus::NewStationClient(link_, station);
  return *client;
}

void UnitSession::failQueued(const std::string& why) {
  while (!queue_.empty()) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    q.done(modbus::Reply::failure(why));
  }
}

asio::awaitable<void> UnitSession::betweenExchanges() {
  takeNewConnection();
  while (!queue_.empty() && !retired_) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    // Abandoned by its caller while it waited: never sent.
    if (Clock::now() >= q.deadline) {
      q.done(linkFailure(modbus::kDeadlineExceeded, modbus::LinkFault::Timeout));
      continue;
    }
    q.done(co_await q.exchange(clientOf(q.station)));
    takeNewConnection();
  }
}

asio::awaitable<void> UnitSession::work(std::shared_ptr<UnitSession> self) {
  while (!self->retired_) {
    co_await self->betweenExchanges();
    if (self->retired_) break;
    if (self->pollDue_) {
      self->pollDue_ = false;
      if (!self->group_) continue;
      self->polling_ = true;
      co_await self->pollRun(self->group_);
      self->polling_ = false;
      continue;
    }
    if (!self->queue_.empty() || self->pendingConn_) continue;
    self->wake_.expires_at(Clock::time_point::max());
    co_await self->wake_.async_wait(asTuple);
  }
  self->failQueued(endedText(self->phone_));
}

// A period of centuries ends at the clock's last instant rather than
// wrapping round into the past.
UnitSession::Clock::time_point UnitSession::later(Clock::time_point t, Clock::duration period) {
  return t > Clock::time_point::max() - period ? Clock::time_point::max() : t + period;
}

asio::awaitable<void> UnitSession::tick(std::shared_ptr<UnitSession> self) {
  while (!self->retired_ && self->group_) {
    // The period in force: a reconfiguration may change it between ticks.
    const auto period = self->group_->period();
    const auto due = later(self->tickAnchor_, period);
    self->pollTimer_.expires_at(due);
    auto [ec] = co_await self->pollTimer_.async_wait(asTuple);
    if (self->retired_ || !self->group_) break;
    if (ec) continue;  // aimed again: a new period, from the same anchor
    // Ticks keep their rhythm; after a stall the next one is a period away.
    const auto now = Clock::now();
    self->tickAnchor_ = later(due, period) <= now ? now : due;
    if (self->polling_ || self->pollDue_) {
      self->skipped_.fetch_add(1, std::memory_order_relaxed);
      self->shared_->figures.ticksSkipped.Increment();
      continue;
    }
    self->pollDue_ = true;
    self->wake();
  }
  self->ticking_ = false;
}

modbus::Reply UnitSession::command(uint8_t station, Exchange exchange, Clock::time_point deadline) {
  if (modbus::onIoThread()) {
    std::fputs("services: UnitSession::command called on an io thread\n", stderr);
    std::abort();
  }
  asio::io_context* io = contextOf(strand_);
  const auto stopped = [io] { return io && io->stopped(); };
  if (Clock::now() >= deadline) return linkFailure(modbus::kDeadlineExceeded, modbus::LinkFault::Timeout);
  if (stopped()) return linkFailure(modbus::kIoStopped, modbus::LinkFault::Stopped);
  // Shared with the queued entry, so a reply that comes after the caller gave up still has
  // somewhere to go. Giving up ends the wait only: an exchange already started runs on.
  auto done = std::make_shared<std::promise<modbus::Reply>>();
  auto result = done->get_future();
  Queued q{station, std::move(exchange), deadline, [done](modbus::Reply r) { done->set_value(std::move(r)); }};
  asio::post(strand_, [self = shared_from_this(), q = std::move(q)]() mutable {
    if (self->retired_) return q.done(modbus::Reply::failure(endedText(self->phone_)));
    self->queue_.push_back(std::move(q));
    self->wake();
  });
  // The io_context gives no notice when it stops: look every few
  // milliseconds while waiting.
  constexpr auto look = std::chrono::milliseconds(20);
  for (;;) {
    const auto now = Clock::now();
    // Waits 20 ms at a time but never past the deadline: with 50 ms left it wakes after 20, with
    // 10 left at the deadline.
    const auto until = deadline - now > look ? now + look : deadline;
    if (result.wait_until(until) == std::future_status::ready) return result.get();
    if (Clock::now() >= deadline) return linkFailure(modbus::kDeadlineExceeded, modbus::LinkFault::Timeout);
    if (stopped()) return linkFailure(modbus::kIoStopped, modbus::LinkFault::Stopped);
  }
}

}  // namespace services
