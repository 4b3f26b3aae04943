#pragma once
// A synchronous producer: each send waits for the broker's acknowledgement
// of that one message. Safe for sends from many threads at once; one thread
// of its own serves librdkafka's delivery reports.

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "mq/kafka/client.h"

namespace mq {

class SyncProducer {
 public:
  static common::Result<std::shared_ptr<SyncProducer>> create(const kafkaClient& client);
  ~SyncProducer();
  SyncProducer(const SyncProducer&) = delete;
  SyncProducer& operator=(const SyncProducer&) = delete;

  // Sends one message and waits for its acknowledgement. The wait ends at
  // `deadline` when there is one ("context deadline exceeded"; the message
  // may still arrive later), otherwise with the delivery timeout
  // (message.timeout.ms), after which librdkafka reports the message failed.
  common::Status send(const std::string& topic, std::string_view key, std::string_view value,
                      std::optional<common::Clock::time_point> deadline);

  // Waits up to `limit` for messages still on their way, then drops the rest
  // (their senders get an error) and ends the handle. Reports undelivered
  // messages as an error. Later sends fail.
  common::Status close(std::chrono::milliseconds limit);

 private:
  struct Delivery;
  class Reports : public RdKafka::DeliveryReportCb {
   public:
    void dr_cb(RdKafka::Message& m) override;
  };

  SyncProducer() = default;
  void pollLoop();

  std::optional<int32_t> partition_;
  Reports reports_;
  KafkaEvents events_;
  std::unique_ptr<RdKafka::Producer> handle_;
  std::shared_mutex closeMu_;  // sends share it; close takes it alone
  bool closed_ = false;
  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

}  // namespace mq
