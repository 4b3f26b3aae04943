#pragma once
// The connector's client: the validated settings and a check, at creation,
// that the cluster answers. Producer and consumer groups are librdkafka
// handles of their own, built from these settings.

#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "mq/kafka/settings.h"

namespace mq {

// Routes librdkafka's log lines into the process log and its error events to
// `onError` (or into the process log when there is none). librdkafka calls it
// from its own threads as well as from poll/consume.
class KafkaEvents : public RdKafka::EventCb {
 public:
  // Errors for which `ignore` says true are only logged.
  explicit KafkaEvents(std::function<void(const common::Error&)> onError = {},
                       bool (*ignore)(RdKafka::ErrorCode) = nullptr)
      : onError_(std::move(onError)), ignore_(ignore) {}
  void event_cb(RdKafka::Event& e) override;

 private:
  std::function<void(const common::Error&)> onError_;
  bool (*ignore_)(RdKafka::ErrorCode);
};

class kafkaClient {
 public:
  // Fails when librdkafka rejects a setting or no broker answers a metadata
  // request within `limit` (sooner when every broker refuses the connection).
  static common::Result<std::shared_ptr<kafkaClient>> connect(KafkaSettings settings, std::chrono::milliseconds limit);

  const KafkaSettings& settings() const { return settings_; }

  // A handle configuration: the common properties, then `extra`.
  common::Result<std::unique_ptr<RdKafka::Conf>> conf(const KafkaProps& extra) const;

 private:
  explicit kafkaClient(KafkaSettings s) : settings_(std::move(s)) {}
  KafkaSettings settings_;
};

// Sets one property (an object-valued one through the typed overloads of the
// caller); librdkafka's complaint becomes the error text.
common::Status setProp(RdKafka::Conf& conf, const std::string& name, const std::string& value);

}  // namespace mq
