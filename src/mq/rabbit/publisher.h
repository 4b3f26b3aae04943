#pragma once
// The publishing side of the connector: one broker connection shared by all
// publishing threads under a lock, one reused channel per exchange, and a
// keeper thread that answers heartbeats while the connection is idle,
// watches for stalled writes and reconnects after a loss.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "mq/rabbit/connection.h"

namespace mq::rabbit {

class Publisher {
 public:
  Publisher(Settings settings, std::unique_ptr<Connection> conn);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Sends one message (not persistent, "text/plain"); no confirmation is
  // awaited. Fails at once while the connection is down.
  common::Status publish(const std::string& exchange, std::string_view routingKey, std::string_view body);

  // Stops the keeper and closes the connection; later publishes fail.
  common::Status close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Channel {
    amqp_channel_t id = 0;
    uint64_t lastUse = 0;
  };
  class BusyMark;

  common::Result<amqp_channel_t> channelFor(const std::string& exchange);
  void pump();
  common::Status awaitConfirm(amqp_channel_t ch, const std::string& exchange);
  void drop(const std::string& why);
  void install(std::unique_ptr<Connection> conn);
  common::Error lostError() const;

  void keeperLoop();
  void watchStall();
  void tryReconnect();

  const Settings settings_;

  std::mutex mu_;  // guards everything below up to fdMu_
  std::unique_ptr<Connection> conn_;
  std::string lost_;
  bool closed_ = false;
  std::unordered_map<std::string, Channel> channels_;
  std::vector<amqp_channel_t> freeIds_;
  amqp_channel_t nextId_ = 1;
  size_t maxChannels_ = 0;
  uint64_t uses_ = 0;
  Clock::time_point lastPump_{};

  // The socket is shut down from the keeper thread (without mu_) when a write
  // makes no progress; fdMu_ keeps the descriptor from being closed meanwhile.
  std::mutex fdMu_;
  int fd_ = -1;
  std::atomic<int64_t> busySince_{0};  // steady-clock ns when the current I/O began; 0 when idle
  std::atomic<int64_t> stallLimit_{0};
  std::atomic<bool> stallCut_{false};

  std::mutex keeperMu_;
  std::condition_variable keeperCv_;
  bool stopping_ = false;
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{1000};
  // The reason the last reconnect failed, logged once while it stays the
  // same (a refused certificate or login would otherwise go unseen).
  std::string redialFailure_;
  std::thread keeper_;
};

}  // namespace mq::rabbit
