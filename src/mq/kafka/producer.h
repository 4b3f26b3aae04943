#pragma once
// The connector's producer: hands messages to librdkafka and reports each
// one's outcome from its delivery report, either to a waiting sender (send)
// or to a callback (produce). Safe for use from many threads at once; one
// thread of its own serves librdkafka's delivery reports.

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/inline_function.h"
#include "mq/kafka/client.h"

namespace mq {

// How one message ended. The views are valid only during the report call:
// into librdkafka's copy of the message, or into the caller's arguments
// when the message was refused before librdkafka took it.
struct Outcome {
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string_view errText;
  std::string_view topic;
  std::string_view key;
  std::string_view payload;
};
// Room for a connector's report of how a publish ended (mq::ReturningDone)
// and a word more.
using OutcomeReport = common::InlineFunction<void(const Outcome&), 112>;

class Producer {
 public:
  static common::Result<std::shared_ptr<Producer>> create(const kafkaClient& client);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message and waits for its acknowledgement. The wait ends at
  // `deadline` when there is one ("context deadline exceeded"; the message
  // may still arrive later), otherwise with the delivery timeout
  // (message.timeout.ms), after which librdkafka reports the message failed.
  common::Status send(const std::string& topic, std::string_view key, std::string_view value,
                      std::optional<common::Clock::time_point> deadline);

  // Hands one message to librdkafka (which copies it) and returns.
  // `report` runs exactly once, never under a lock of the producer: before
  // produce returns when the message is refused (closed producer, unknown
  // topic, a queue still full after a short wait), otherwise from the
  // delivery report on the producer's poll thread, or on the thread that
  // closes the producer.
  void produce(const std::string& topic, std::string_view key, std::string_view value, OutcomeReport report);

  // The failure of an outcome, with librdkafka's text. Failures for which
  // the message can simply be sent again later are marked as connection
  // errors (see mq::connectionError): no broker reachable, the local queue
  // full, the producer closed with the message still on its way or put in
  // its fatal state (a new producer can send it).
  static common::Error failure(RdKafka::ErrorCode err, std::string_view errText);

  // Why librdkafka put the handle in its fatal state (the idempotent
  // producer could not keep its guarantee); empty while it works. In that
  // state every message fails, and only a new producer sends again.
  std::string fatalReason();

  // True on a thread that serves delivery reports: waiting there for a
  // producer (for room in its queue, for its close) would wait for itself.
  static bool onReportThread();

  // Waits up to `limit` for messages still on their way, then drops the rest
  // (their reports say so, and waiting senders get an error) and ends the
  // handle. Reports undelivered messages as an error. Later sends fail.
  common::Status close(std::chrono::milliseconds limit);

 private:
  class Reports : public RdKafka::DeliveryReportCb {
   public:
    void dr_cb(RdKafka::Message& m) override;
  };

  Producer() = default;
  void pollLoop();
  // librdkafka's answer to produce; waits briefly while its queue is full.
  RdKafka::ErrorCode enqueue(const std::string& topic, std::string_view key, std::string_view value, void* opaque);

  std::optional<int32_t> partition_;
  Reports reports_;
  KafkaEvents events_;
  std::unique_ptr<RdKafka::Producer> handle_;
  std::shared_mutex closeMu_;  // producers share it; close takes it alone
  bool closed_ = false;
  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

}  // namespace mq
