#pragma once
// A plain rabbitmq-c client that looks at the broker from outside the
// connector: declares exchanges and queues, reads what arrived.

#include <amqp.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rabbittest {

struct Message {
  std::string routingKey;
  std::string body;
  std::string contentType;
  int deliveryMode = 0;
};

class Probe {
 public:
  Probe(const std::string& host, int port, const std::string& user = "guest", const std::string& password = "guest");
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void declareTopicExchange(const std::string& exchange);
  // A queue (replaced if it exists) bound to `exchange` with `bindingKey`;
  // a durable one outlives a restart of the broker.
  void declareBoundQueue(const std::string& queue, const std::string& exchange, const std::string& bindingKey,
                         bool durable = false);
  // The topic exchange and one queue bound to it: where a test reads what
  // is published on the exchange.
  void declareExchangeWithQueue(const std::string& exchange, const std::string& queue, const std::string& bindingKey);
  // A queue (replaced if it exists) that holds at most `maxLength` messages
  // and refuses (basic.nack under publisher confirms) what comes beyond.
  void declareRejectingQueue(const std::string& queue, const std::string& exchange, const std::string& bindingKey,
                             int maxLength);
  bool queueExists(const std::string& queue);
  // Waits up to `limit` for the next message of `queue`.
  std::optional<Message> get(const std::string& queue, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads messages until `count` arrived or `limit` passed.
  std::vector<Message> drain(const std::string& queue, size_t count, std::chrono::milliseconds limit);

 private:
  void check(const char* what);
  amqp_connection_state_t conn_;
  amqp_channel_t nextChannel_ = 2;
};

}  // namespace rabbittest
