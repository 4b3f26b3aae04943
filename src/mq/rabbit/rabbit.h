#pragma once
#include "mq/mq.h"

namespace mq {
// The AMQP 0-9-1 connector; connected when returned.
common::Result<Connector> NewRabbitClient(const RabbitMQConfig& cfg);
}  // namespace mq
