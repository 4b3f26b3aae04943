#include <algorithm>
#include <chrono>

#include "common/ascii.h"
#include "mq/kafka/kafka.h"
#include "mq/mq.h"
#include "mq/mqtt/mqtt.h"
#include "mq/rabbit/rabbit.h"

namespace mq {

common::Result<Connector> NewMQ(const Config& cfg) {
  const std::string type = common::asciiUpper(cfg.Type);
  if (type == "MQTT") {
    const auto& m = cfg.MQTT;
    MQTTOptions options;
    options.reconnectMaxSeconds =
        static_cast<unsigned>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(cfg.ReconnectMax).count()));
    options.acknowledged = cfg.Acknowledged;
    options.tls = m.Tls;
    return NewMQTTClient(m.Host, m.Port, m.Username, m.Password, m.KeepAlive, m.ConnectTimeout, m.ProtocolVersion,
                         options);
  }
  const auto reconnectMax = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.ReconnectMax);
  if (type == "RABBIT") {
    RabbitMQConfig r = cfg.Rabbit;
    r.ReconnectMax = reconnectMax;
    r.Confirms = cfg.Acknowledged;
    return NewRabbitClient(r);
  }
  if (type == "KAFKA") {
    KafkaConfig k = cfg.Kafka;
    k.ReconnectMax = reconnectMax;
    return NewKafkaClient(k);
  }
  return common::fail("未知mq类型");
}

}  // namespace mq
