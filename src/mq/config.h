#pragma once
// The `mq` section of the configuration.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mq {

// `mq.<kind>.tls.*`: TLS to the broker.
struct TlsConfig {
  bool Enable = false;
  // The CA certificates to trust (PEM); empty: the system's store.
  std::string CAFile;
  // A client certificate and its key (PEM, key not encrypted), when the
  // broker asks for one.
  std::string CertFile;
  std::string KeyFile;
  // The name the broker's certificate must carry, when it is not the host
  // connected to (an address, or a name behind a balancer).
  std::string ServerName;
  // Accepts any certificate: no protection against an impostor. Warned of.
  bool InsecureSkipVerify = false;
};

// `mq.kafka.sasl.*`.
struct KafkaSaslConfig {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512; empty: no SASL
  std::string Username;
  std::string Password;
  std::string PasswordFile;
};

struct MQTTConfig {
  std::string Host;
  int Port = 1883;
  std::string Username = "admin";
  std::string Password;
  // `mq.mqtt.passwordFile`: the password is read from this file at start.
  std::string PasswordFile;
  uint32_t KeepAlive = 60;
  uint32_t ConnectTimeout = 20;
  uint32_t ProtocolVersion = 4;
  TlsConfig Tls;
  std::string DNS() const;  // "tcp://host:port"
};

struct RabbitMQConfig {
  std::string Host;
  int Port = 5672;
  std::string Username = "admin";
  std::string Password;
  // `mq.rabbit.passwordFile`: the password is read from this file at start.
  std::string PasswordFile;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  TlsConfig Tls;
  // Not keys of their own: the factory copies mq.reconnectMax and
  // mq.acknowledged here.
  std::chrono::milliseconds ReconnectMax{10000};
  bool Confirms = false;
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
  TlsConfig Tls;
  KafkaSaslConfig Sasl;
  // `mq.kafka.properties.*`: further librdkafka properties by their own
  // names, for what has no key of ours. Names the connector sets itself
  // are refused.
  std::map<std::string, std::string> Properties;
  // Not a key of its own: the factory copies mq.reconnectMax here.
  std::chrono::milliseconds ReconnectMax{10000};
};

// What is kept while the broker is away (mq.buffer.*).
struct BufferConfig {
  bool Enable = true;
  // Bound of the messages kept in memory (topics and payloads).
  uint64_t MaxBytes = 256ull * 1024 * 1024;
  // When set, kept messages are written through to files in this folder and
  // survive a restart; MaxDiskBytes bounds them there.
  std::string Dir;
  uint64_t MaxDiskBytes = 1024ull * 1024 * 1024;
  // Messages kept longer than this are dropped; 0: no limit.
  std::chrono::nanoseconds MaxAge = std::chrono::hours(24);
};

struct Config {
  std::string Type = "mqtt";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // The longest pause between two reconnect attempts of any connector.
  std::chrono::nanoseconds ReconnectMax = std::chrono::seconds(10);
  // Acknowledged delivery: MQTT QoS 1, AMQP publisher confirms. A publish is
  // done when the broker confirms it; a replay after a loss may duplicate.
  bool Acknowledged = false;
  BufferConfig Buffer;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
