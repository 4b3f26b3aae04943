#pragma once
// One consumer: its own broker connection and channel, and one thread that
// receives the deliveries and calls the handler, one message at a time. When
// the connection is lost the same thread opens a new one and consumes again.
// Cancelling happens on that thread, where the consumer's channel lives.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "mq/mq.h"
#include "mq/rabbit/connection.h"

namespace mq::rabbit {

struct ConsumerSpec {
  std::string queue;
  std::string exchange;
  std::string bindingKey;  // also the consumer tag
  int splitN = -1;
  Handler handler;
};

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  // Declares the queue and the exchange, binds them, and starts consuming.
  static common::Result<std::shared_ptr<Subscription>> start(const Settings& settings, ConsumerSpec spec);
  ~Subscription();

  const std::string& tag() const { return spec_.bindingKey; }

  // Ends the subscription: the consumer is cancelled and its connection
  // closed. Waits for that unless called from the handler itself. While the
  // consumer is away (between a loss and its resumption) it fails with the
  // loss.
  common::Status cancel();

 private:
  Subscription(Settings settings, std::unique_ptr<Connection> conn, ConsumerSpec spec);
  void run();
  bool resume();
  bool receiveOne();
  void deliver(const amqp_envelope_t& env);
  bool handleStrayFrame();
  void finish(std::optional<common::Error> why);

  static constexpr amqp_channel_t kChannel = 1;

  const Settings settings_;
  std::unique_ptr<Connection> conn_;  // used by the thread only, after start
  const ConsumerSpec spec_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex joinMu_;  // one joiner at a time
  std::mutex mu_;
  std::optional<common::Error> ended_;  // why the consumer is away; cleared when it resumes
  common::Status cancelResult_;
};

}  // namespace mq::rabbit
