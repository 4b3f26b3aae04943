#pragma once
// Client settings derived from KafkaConfig, kept as librdkafka property
// lists so that each handle (probe, producer, consumer group) gets only the
// properties that apply to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "mq/config.h"

namespace mq {

using KafkaProps = std::vector<std::pair<std::string, std::string>>;

struct KafkaSettings {
  KafkaProps common;                 // every handle
  KafkaProps producer;               // producer only
  KafkaProps consumer;               // consumer groups only (group.id is added per group)
  std::optional<int32_t> partition;  // set on each published message
};

// The protocol version assumed when the configuration names none.
inline constexpr std::string_view defaultKafkaVersion = "0.10.2.0";

// A Kafka release number: "0.a.b.c" for releases before 1.0, "a.b.c" from
// 1.0 on. Gives the numbers, or the error "invalid version `<s>`".
common::Result<std::vector<unsigned>> parseKafkaVersion(std::string_view s);

// The librdkafka partitioner for a balancer name; empty for the client's
// default.
std::string partitionerFor(std::string_view balancer);

// Fails with "kafka地址为空" or "解析kafka的version错误:<cause>".
common::Result<KafkaSettings> buildKafkaSettings(const KafkaConfig& cfg);

}  // namespace mq
