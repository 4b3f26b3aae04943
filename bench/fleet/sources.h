#pragma once
// Where the subscriber takes the driver's points and device-log lines from.
// Each follow* connects, subscribes, prints "subscribed" on standard output
// once nothing published from then on can be missed, records every message
// until waitForStop returns, then disconnects. They return the exit status.

#include <functional>
#include <string>

#include "record.h"

namespace fleetsub {

struct Source {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string username, password;  // AMQP
  std::string exchange;            // AMQP: the driver's topic exchange
  std::string brokers;             // Kafka bootstrap servers
};

using WaitForStop = std::function<void()>;

int followMqtt(const Source& src, Record& rec, const WaitForStop& waitForStop);
int followRabbit(const Source& src, Record& rec, const WaitForStop& waitForStop);
int followKafka(const Source& src, Record& rec, const WaitForStop& waitForStop);

// librdkafka's mock cluster with the topics "data" and "logs" (one partition
// each): prints "bootstrap <host:port>" and serves until waitForStop returns.
int serveKafkaCluster(const WaitForStop& waitForStop);

void announceSubscribed();

}  // namespace fleetsub
