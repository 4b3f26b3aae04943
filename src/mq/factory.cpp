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
    return NewMQTTClient(m.Host, m.Port, m.Username, m.Password, m.KeepAlive, m.ConnectTimeout, m.ProtocolVersion);
  }
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  if (type == "KAFKA") return NewKafkaClient(cfg.Kafka);
  return common::fail("未知mq类型");
}

}  // namespace mq
