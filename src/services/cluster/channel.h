#pragma once
// The control channel: a connector of its own to the process's broker (its
// own connection and client identity, so the platform's link is never
// disturbed), on topics beside the platform's. It carries sealed payloads
// only; what they say is the caller's.
//
//   MQTT   <prefix>/<name>/all and <prefix>/<name>/to/<instance>
//   AMQP   exchange <prefix>, routing keys <name>.all and
//          <name>.to.<instance>, into a queue per start of a member
//          (<prefix>.<name>.<instance>.<boot>, deleted with its consumer)
//          bound with <name>.#
//   Kafka  topic <prefix>.<name>, key "from/<sender>", a consumer group per
//          start (from the latest offset)
//
// A member's messages must arrive in the order it sent them (a drop after
// its registration, a reply after the hello): so an AMQP member has one
// consumer, not one per routing key (two would take turns on the queue),
// and a Kafka member keys by sender (one partition per sender). Directed
// messages that reach every member name their target; the others ignore
// them.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace cluster {

struct ChannelAddress {
  std::string prefix;    // cluster.topicPrefix
  std::string name;      // cluster.name
  std::string instance;  // this member
  std::string boot;      // this start
};

class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  using Receive = std::function<void(std::string_view payload)>;

  // Connects and subscribes; `receive` runs on a connector's thread.
  static common::Result<std::unique_ptr<Channel>> open(const mq::Config& process, const ChannelAddress& address,
                                                       Receive receive);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // To every member (`to` empty) or to one; waits until `deadline` at most.
  common::Status publish(const std::string& to, std::string_view payload, Clock::time_point deadline);

  // The connector's configuration for the control connection: the process's
  // broker with an identity of its own.
  static mq::Config configFor(const mq::Config& process, const ChannelAddress& address);

 private:
  Channel(std::string type, ChannelAddress address, mq::Connector connector);
  common::Status subscribe(Receive receive);
  mq::TopicParams topicFor(const std::string& to) const;
  common::Context contextFor(const common::Context& base) const;

  const std::string type_;  // upper case
  const ChannelAddress address_;
  mq::Connector connector_;
};

}  // namespace cluster
