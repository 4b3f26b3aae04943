/*
 * Holds the broker-independent parts of the interface: address strings, fallback asynchronous
 * publishes, the connection-failure marker and topic helpers. Both fallbacks run the connector's
 * own Publish on the calling thread, so they block as long as it does and `done` has finished when
 * they return. PublishReturning relies on the marker to decide whether the message goes back to
 * the caller.
 */
#include "mq/mq.h"

#include <fmt/format.h>

namespace mq {

std::string MQTTConfig::DNS() const { return fmt::format("{}://{}:{}", Tls.Enable ? "ssl" : "tcp", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return fmt::format("{}://{}@{}:{}/{}", Tls.Enable ? "amqps" : "amqp", Username, Host, Port, VHost);
}

void MQ::PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) {
  done(Publish(common::Context::background(), topicParams, payload));
}

namespace {
constexpr const char* kConnectionMarker = "mq: no connection to the broker";
}  // namespace

common::Error connectionError(std::string text) {
  return common::Error::wrap(std::move(text), common::Error(kConnectionMarker));
}

bool isConnectionError(const common::Error& err) { return err.is(kConnectionMarker); }

void MQ::PublishReturning(const TopicParams& topicParams, std::string_view payload, ReturningDone done) {
  common::Status st = Publish(common::Context::background(), topicParams, payload);
  if (!st && isConnectionError(st.error())) {
    // The payload view is good only for this call, so the message handed back owns copies.
    done(std::move(st), Unsent{topicParams, std::string(payload)});
    return;
  }
  done(std::move(st), std::nullopt);
}

// The parts must not view strings inside `params`, which are overwritten here one by one.
void assign(TopicParams& params, std::initializer_list<std::string_view> parts) {
  params.resize(parts.size());
  auto to = params.begin();
  for (std::string_view part : parts) (to++)->assign(part);
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Stops one part short of n, leaving the rest uncut: "a/b/c" with n = 2 gives "a" and "b/c". An
  // empty separator gives the whole string as one part.
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::string join(const TopicParams& params, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out.append(sep);
    out.append(params[i]);
  }
  return out;
}

}  // namespace mq
