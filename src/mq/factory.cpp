/*
 * Picks the message-queue connector by configured type, ignoring ASCII case: each branch warns
 * about unchecked certificates, combines the shared reconnect limit with that broker's own
 * settings, and returns what its creation function gives, failure included.
 */
#include <algorithm>
#include <chrono>

#include "common/ascii.h"
#include "logger/logger.h"
#include "mq/kafka/kafka.h"
#include "mq/mq.h"
#include "mq/mqtt/mqtt.h"
#include "mq/rabbit/rabbit.h"

namespace mq {

namespace {

// Said once per start, since such a link can be taken over unnoticed.
void warnIfUnverified(const char* kind, const TlsConfig& tls) {
  if (tls.Enable && tls.InsecureSkipVerify)
    logger::Warnf("mq.{}.tls.insecureSkipVerify: 消息队列服务器的证书不做校验, 连接可被冒充", kind);
}

}  // namespace

common::Result<Connector> NewMQ(const Config& cfg) {
  const std::string type = common::asciiUpper(cfg.Type);
  if (type == "MQTT") {
    warnIfUnverified("mqtt", cfg.MQTT.Tls);
    const auto& m = cfg.MQTT;
    MQTTOptions options;
    // Whole seconds, rounded up and at least 1: 1500 ms gives 2, and zero or a negative limit
    // gives 1.
    options.reconnectMaxSeconds =
        static_cast<unsigned>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(cfg.ReconnectMax).count()));
    options.acknowledged = cfg.Acknowledged;
    options.tls = m.Tls;
    return NewMQTTClient(m.Host, m.Port, m.Username, m.Password, m.KeepAlive, m.ConnectTimeout, m.ProtocolVersion,
                         options);
  }
  const auto reconnectMax = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ReconnectMax);
  if (type == "RABBIT") {
    warnIfUnverified("rabbit", cfg.Rabbit.Tls);
    // A copy, since cfg is const and the shared values must replace the section's own.
    RabbitMQConfig r = cfg.Rabbit;
    r.ReconnectMax = reconnectMax;
    r.Confirms = cfg.Acknowledged;
    return NewRabbitClient(r);
  }
  if (type == "KAFKA") {
    warnIfUnverified("kafka", cfg.Kafka.Tls);
    KafkaConfig k = cfg.Kafka;
    k.ReconnectMax = reconnectMax;
    // Blocks while a broker is probed, for about ten seconds at worst, and fails if none answers.
    return NewKafkaClient(k);
  }
  return common::fail("未知mq类型");
}

}  // namespace mq
