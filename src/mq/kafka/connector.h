#pragma once
// The Kafka connector: the first topic parameter is the Kafka topic, the
// rest joined with "/" the message key; subscriptions filter topic "/" key
// with MQTT-style wildcards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "mq/kafka/client.h"
#include "mq/kafka/producer.h"
#include "mq/mq.h"

namespace mq {

class kafkaHandler;

class kafka final : public MQ {
 public:
  explicit kafka(KafkaConfig cfg) : config(std::move(cfg)) {}
  ~kafka() override;
  kafka(const kafka&) = delete;
  kafka& operator=(const kafka&) = delete;

  // Builds the settings and connects the client.
  common::Status init();

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  common::Status Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN,
                         Handler handler) override;
  common::Status Publish(const common::Context& ctx, const TopicParams& topicParams, std::string_view payload) override;
  // Return once librdkafka has the message; `done` runs from its delivery
  // report, or at once when the message is refused.
  void PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) override;
  void PublishReturning(const TopicParams& topicParams, std::string_view payload, ReturningDone done) override;
  common::Status UnSubscription(const common::Context& ctx, const TopicParams& topicParams) override;

  // The clean-up action: ends the consumptions and closes the producer.
  // Must not be called from an observer (the routines hold the lock).
  void cleanUp();

  // Loss and connect routines: call every observer under the write lock; an
  // observer error ends the process.
  void lostCallback();
  void connectCallback();
  // Sleeps for `d`; false when the connector was closed meanwhile.
  bool pause(std::chrono::milliseconds d);
  const std::string& groupID() const { return config.GroupID; }
  // Runs an ended consumption again with its settings and its progress,
  // after the pause its failures ask for; nothing once closed or once the
  // caller's context is done.
  void runAgain(const kafkaHandler& ended);

 private:
  common::Result<std::shared_ptr<Producer>> getProducer();
  // Whether the producer is in librdkafka's fatal state and due for a new
  // one; under `lock`.
  bool renewDue();
  common::Status closeClient();
  // Starts a consumption and keeps it for the clean-up; false once closed.
  bool track(const std::shared_ptr<kafkaHandler>& h);

  std::shared_mutex lock;  // callbacks, creation of client and producer
  KafkaConfig config;
  // Read without `lock` by Consume, which observers call from inside the
  // routines that hold it; empty once closed.
  std::atomic<std::shared_ptr<kafkaClient>> client;
  std::shared_ptr<Producer> producer;
  std::chrono::steady_clock::time_point producerMade;
  std::vector<std::shared_ptr<mq::Callback>> callbacks;

  // The running consumptions; never held while calling out.
  std::mutex consumeMu_;
  std::condition_variable closedCv_;
  bool closed_ = false;
  bool cleaned_ = false;
  std::vector<std::shared_ptr<kafkaHandler>> consumptions_;
};

// "%+v" of a parameter list: [a b c].
std::string listV(const TopicParams& params);

}  // namespace mq
