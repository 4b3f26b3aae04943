#pragma once
#include "mq/mq.h"

namespace mq {
// The Kafka connector.
common::Result<Connector> NewKafkaClient(const KafkaConfig& cfg);
}  // namespace mq
