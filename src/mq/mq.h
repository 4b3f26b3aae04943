#pragma once
// One publish/subscribe interface over MQTT, AMQP 0-9-1 and Kafka. Topics are
// named by an ordered list of parameters ("data", project, table, device);
// each connector maps the list onto its broker's addressing.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/inline_function.h"
#include "common/error.h"
#include "mq/config.h"

namespace mq {

using TopicParams = std::vector<std::string>;

// Receives a consumed message: its full address, the address split into at
// most splitN parts (see splitN below), and the payload.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

class MQ;

// Reports how an asynchronous publish ended: written to the broker's
// connection, or refused with the reason. Each layer a publish passes wraps
// the report it was given in one of its own, so each kind has room for the
// one below it and a few words: none of them allocates.
using PublishDone = common::InlineFunction<void(common::Status), 64>;

// A message a connector could not send for want of a connection, handed back
// whole so that the caller can keep it and send it again. The topic may come
// back in an equivalent form: the MQTT connector gives the joined topic as
// its one parameter, the Kafka connector the Kafka topic and the key.
struct Unsent {
  TopicParams topic;
  std::string payload;
};
// How a publish ended, with the message itself when it failed because the
// broker is not connected or the connection broke under it.
using ReturningDone = common::InlineFunction<void(common::Status, std::optional<Unsent>), 96>;

// Connection failures carry this marker along their cause chain; their text
// stays the connector's own. A caller that keeps messages for a broker that
// is away tells them from refusals with isConnectionError.
common::Error connectionError(std::string text);
bool isConnectionError(const common::Error& err);

// Observer of a connector's connection.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual common::Status Connect(MQ& mq) = 0;
  virtual common::Status Lost(MQ& mq) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual common::Status Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN,
                                 Handler handler) = 0;
  // Returns once the message is handed to the broker's connection, or with
  // the reason it was not; waits no longer than ctx allows.
  virtual common::Status Publish(const common::Context& ctx, const TopicParams& topicParams,
                                 std::string_view payload) = 0;
  // Publishes without waiting: `done` is called exactly once, with what
  // Publish would have returned. A connector may call it before
  // PublishAsync returns (a refusal, or a message written at once), later
  // on its network thread, or on another thread inside a PublishAsync of
  // its own (one that writes this message with its own). So `done` must not
  // block and must not wait for another publish, and PublishAsync must not
  // be called under a lock that a `done` takes. This default publishes with
  // Publish and a context without deadline, then calls `done`.
  // The payload is the caller's only for the call: a connector copies what
  // it keeps.
  virtual void PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done);
  // PublishAsync that hands the message back when the publish fails for
  // want of a connection (see Unsent). This default publishes with
  // Publish and a context without deadline.
  virtual void PublishReturning(const TopicParams& topicParams, std::string_view payload, ReturningDone done);
  // True when PublishAsync and PublishReturning never wait: they hand the
  // message over, queue it or refuse it at once. They may then be called on
  // a thread that must not block, and a `done` may publish again
  // asynchronously right where it runs, even on the network thread.
  virtual bool PublishesWithoutWaiting() const { return false; }
  virtual common::Status UnSubscription(const common::Context& ctx, const TopicParams& topicParams) = 0;
};

// Closes a connector's broker connection; run once at process stop.
using CleanUp = std::function<void()>;

struct Connector {
  std::shared_ptr<MQ> mq;
  CleanUp cleanUp;
};

// Go's strings.SplitN: n > 0 gives at most n parts (the last holds the rest),
// n == 0 gives no parts, n < 0 gives all parts.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);
std::string join(const TopicParams& params, std::string_view sep);
// Sets `params` to these parts, reusing the room its strings have.
void assign(TopicParams& params, std::initializer_list<std::string_view> parts);

// Creates the connector named by cfg.Type (compared without case): "mqtt",
// "rabbit" or "kafka"; anything else fails with "未知mq类型".
common::Result<Connector> NewMQ(const Config& cfg);

}  // namespace mq
