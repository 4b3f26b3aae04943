#include "services/cluster/channel.h"

#include <fmt/format.h>

#include "common/ascii.h"

namespace cluster {

namespace {

constexpr const char* kEveryone = "all";
constexpr const char* kDirected = "to";

std::string queueName(const ChannelAddress& a) {
  return fmt::format("{}.{}.{}.{}", a.prefix, a.name, a.instance, a.boot);
}
std::string kafkaTopic(const ChannelAddress& a) { return fmt::format("{}.{}", a.prefix, a.name); }

}  // namespace

mq::Config Channel::configFor(const mq::Config& process, const ChannelAddress& address) {
  mq::Config cfg = process;
  // Control messages are never kept for later: one past its deadline is
  // worthless, and a kept command could be carried out twice.
  cfg.Buffer.Enable = false;
  // The MQTT client makes up a random client id of its own; a Kafka
  // consumer group per start means every member reads every message.
  cfg.Kafka.GroupID = queueName(address);
  // Nothing committed: a group that never commits is dropped by the broker
  // once its member is gone, so restarts leave no groups behind.
  cfg.Kafka.AutoCommit = false;
  cfg.Kafka.ClientID = fmt::format("{}-{}", address.prefix, address.instance);
  cfg.Rabbit.Exchange = address.prefix;
  cfg.Rabbit.Queue = queueName(address);
  return cfg;
}

Channel::Channel(std::string type, ChannelAddress address, mq::Connector connector)
    : type_(std::move(type)), address_(std::move(address)), connector_(std::move(connector)) {}

Channel::~Channel() {
  if (connector_.cleanUp) connector_.cleanUp();
}

common::Result<std::unique_ptr<Channel>> Channel::open(const mq::Config& process, const ChannelAddress& address,
                                                       Receive receive) {
  const mq::Config cfg = configFor(process, address);
  auto connector = mq::NewMQ(cfg);
  if (!connector) return common::fail(common::Error::wrap("集群控制连接失败", connector.error()));
  std::unique_ptr<Channel> ch(new Channel(common::asciiUpper(cfg.Type), address, std::move(*connector)));
  if (auto st = ch->subscribe(std::move(receive)); !st)
    return common::fail(common::Error::wrap("集群控制订阅失败", st.error()));
  return ch;
}

common::Context Channel::contextFor(const common::Context& base) const {
  if (type_ != "RABBIT") return base;
  return base.withValue(common::ContextKey::plain("exchange"), address_.prefix)
      .withValue(common::ContextKey::plain("queue"), queueName(address_));
}

mq::TopicParams Channel::topicFor(const std::string& to) const {
  if (type_ == "KAFKA") return mq::TopicParams{kafkaTopic(address_), "from", address_.instance};
  if (type_ == "RABBIT")
    return to.empty() ? mq::TopicParams{address_.name, kEveryone} : mq::TopicParams{address_.name, kDirected, to};
  return to.empty() ? mq::TopicParams{address_.prefix, address_.name, kEveryone}
                    : mq::TopicParams{address_.prefix, address_.name, kDirected, to};
}

common::Status Channel::subscribe(Receive receive) {
  auto handler = [receive = std::move(receive)](const std::string&, const std::vector<std::string>&,
                                                std::string_view payload) { receive(payload); };
  if (type_ == "KAFKA") {
    // The consumption lasts as long as its context, so that one has no
    // deadline.
    return connector_.mq->Consume(common::Context::background(), {kafkaTopic(address_), "#"}, -1, handler);
  }
  if (type_ == "RABBIT") {
    auto [ctx, cancel] = contextFor(common::Context::background()).withTimeout(std::chrono::seconds(10));
    auto st = connector_.mq->Consume(ctx, {address_.name, "#"}, -1, handler);
    cancel();
    return st;
  }
  auto [ctx, cancel] = contextFor(common::Context::background()).withTimeout(std::chrono::seconds(10));
  for (const std::string& to : {std::string(), address_.instance}) {
    if (auto st = connector_.mq->Consume(ctx, topicFor(to), -1, handler); !st) {
      cancel();
      return st;
    }
  }
  cancel();
  return {};
}

common::Status Channel::publish(const std::string& to, std::string_view payload, Clock::time_point deadline) {
  auto [ctx, cancel] = contextFor(common::Context::background()).withDeadline(deadline);
  auto st = connector_.mq->Publish(ctx, topicFor(to), payload);
  cancel();
  return st;
}

}  // namespace cluster
