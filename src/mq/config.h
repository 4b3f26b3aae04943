#pragma once
// The `mq` section of the configuration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct MQTTConfig {
  std::string Host;
  int Port = 1883;
  std::string Username = "admin";
  std::string Password;
  uint32_t KeepAlive = 60;
  uint32_t ConnectTimeout = 20;
  uint32_t ProtocolVersion = 4;
  std::string DNS() const;  // "tcp://host:port"
};

struct RabbitMQConfig {
  std::string Host;
  int Port = 5672;
  std::string Username = "admin";
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // The address text without the password (safe to log):
  // "amqp://user@host:port/vhost".
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

struct Config {
  std::string Type = "mqtt";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
