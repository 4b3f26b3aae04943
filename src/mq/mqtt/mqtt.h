#pragma once
#include <cstdint>
#include <string>

#include "mq/config.h"
#include "mq/mq.h"

namespace mq {

struct MQTTOptions {
  // The longest pause between reconnect attempts.
  unsigned reconnectMaxSeconds = 10;
  // Publishes at QoS 1: a publish is done when the broker has acknowledged
  // it, not when it is written to the connection (QoS 0).
  bool acknowledged = false;
  // TLS to the broker (`mq.mqtt.tls.*`).
  TlsConfig tls;
};

// The MQTT 3.1.1 connector; connected when returned.
common::Result<Connector> NewMQTTClient(const std::string& host, int port, const std::string& username,
                                        const std::string& password, uint32_t keepAlive, uint32_t connectTimeout,
                                        uint32_t protocolVersion, const MQTTOptions& options = {});
}  // namespace mq
