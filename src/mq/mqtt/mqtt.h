#pragma once
#include <cstdint>
#include <string>

#include "mq/mq.h"

namespace mq {
// The MQTT 3.1.1 connector; connected when returned.
common::Result<Connector> NewMQTTClient(const std::string& host, int port, const std::string& username,
                                        const std::string& password, uint32_t keepAlive, uint32_t connectTimeout,
                                        uint32_t protocolVersion);
}  // namespace mq
