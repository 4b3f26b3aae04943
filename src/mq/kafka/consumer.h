#pragma once
// One consumption: a consumer group on one Kafka topic, run once, with three
// tasks of its own — consume, group errors, and the watcher that tells the
// observers (loss, then connect) about a second after the consumption ends.

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/context.h"
#include "mq/kafka/client.h"
#include "mq/kafka/match.h"
#include "mq/mq.h"

namespace mq {

class kafka;

class kafkaHandler : public RdKafka::RebalanceCb {
 public:
  // Creates the consumer group; fails with librdkafka's complaint.
  static common::Result<std::shared_ptr<kafkaHandler>> create(kafka& connector, const kafkaClient& client,
                                                              common::Context ctx, common::CancelFunc cancel,
                                                              TopicParams topicParams, int splitN, Handler handler);
  ~kafkaHandler() override;

  void start();  // the watcher, group-error and consume tasks
  void stop() { cancel(); }
  void join();   // waits for the tasks (never for the calling thread itself)
  bool finished() const { return ended_ == 3; }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  kafkaHandler(kafka& connector, common::Context ctx, common::CancelFunc cancel, TopicParams topicParams,
               int splitN, Handler handler);

  void consumeTask();
  void groupErrorTask();
  void watcherTask();
  common::Status runGroup();
  void claim(const RdKafka::Message& m);
  void groupError(const common::Error& e);  // the group's error stream
  void report(const common::Error& e);      // to the watcher; only the first is kept
  const std::string& topic() const { return topicParams[0]; }

  int splitN;
  Handler handler;
  kafka& connector;
  TopicParams topicParams;
  std::string topicString;
  TopicFilter filter;
  common::Context ctx;
  common::CancelFunc cancel;

  std::mutex errMu_;
  std::condition_variable errCv_;
  std::optional<common::Error> errChan_;

  std::mutex groupErrMu_;
  std::condition_variable groupErrCv_;
  std::deque<common::Error> groupErrors_;

  KafkaEvents events_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  bool consumerClosed_ = false;  // by the consume task, read after joining it
  std::thread consumeThread_, groupErrThread_, watcherThread_;
  std::atomic<int> ended_{0};
};

// The group generation of a consumer, -1 when unknown.
int32_t generationID(RdKafka::KafkaConsumer& consumer);
// The generation inside librdkafka's serialised group metadata, -1 when the
// form is not the one known.
int32_t generationFromMetadata(const void* buf, size_t size);

}  // namespace mq
