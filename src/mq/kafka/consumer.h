#pragma once
// One consumption: a consumer group on one Kafka topic, run once, with three
// tasks of its own — consume, group errors, and the watcher that tells the
// observers (loss, then connect) about a second after the consumption ends
// and, while the caller's context lives, has the connector run it again.

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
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

// What lives across the consumer groups that one subscription runs one after
// another: the next offset per partition not yet handed to the handler, and
// how many runs in a row ended without getting partitions.
//
// A new group starts at the last committed offset, which lags behind what
// the handler has seen (offsets are committed periodically and at close,
// and a close while the broker is away commits nothing). The messages read
// again are skipped here, so that a restart hands no message over twice.
class ConsumeProgress {
 public:
  // True the first time an offset of a partition comes (or anything past
  // the last one handed over); later copies are false.
  bool firstTime(int32_t partition, int64_t offset);
  void assigned() { failures_ = 0; }
  // The pause before the next run: none after a run that had partitions,
  // then 1 s, 2 s, 4 s ... up to 10 s.
  std::chrono::milliseconds nextPause();

 private:
  std::mutex mu_;
  std::map<int32_t, int64_t> next_;
  std::atomic<int> failures_{0};
};

class kafkaHandler : public RdKafka::RebalanceCb {
 public:
  // Creates the consumer group; fails with librdkafka's complaint.
  // `parent` is the caller's context: while it lives, a consumption that
  // ends on its own is run again by the connector.
  static common::Result<std::shared_ptr<kafkaHandler>> create(kafka& connector, const kafkaClient& client,
                                                              common::Context parent, TopicParams topicParams,
                                                              int splitN, Handler handler,
                                                              std::shared_ptr<ConsumeProgress> progress);
  ~kafkaHandler() override;

  void start();  // the watcher, group-error and consume tasks
  void stop() { cancel(); }
  void join();  // waits for the tasks (never for the calling thread itself)
  bool finished() const { return ended_ == 3; }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  friend class kafka;  // runs a consumption again with the same settings

  kafkaHandler(kafka& connector, common::Context parent, TopicParams topicParams, int splitN, Handler handler,
               std::shared_ptr<ConsumeProgress> progress);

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
  common::Context parent;
  common::Context ctx;
  common::CancelFunc cancel;
  std::shared_ptr<ConsumeProgress> progress;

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
