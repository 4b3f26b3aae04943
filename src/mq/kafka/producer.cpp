#include "mq/kafka/producer.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "mq/mq.h"

namespace mq {

namespace {

// Delivery failures that come from no broker being reachable (the delivery
// timeout runs out while the cluster is away), not from a broker's refusal.
bool isConnectionLoss(RdKafka::ErrorCode err) {
  switch (err) {
    case RdKafka::ERR__MSG_TIMED_OUT:
    case RdKafka::ERR__TRANSPORT:
    case RdKafka::ERR__ALL_BROKERS_DOWN:
    case RdKafka::ERR_REQUEST_TIMED_OUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One waiting send. librdkafka carries a heap copy of the shared pointer as
// the message's opaque value and hands it back in the delivery report, so
// the record outlives a sender that gave up at its deadline.
struct SyncProducer::Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string errText;
};

void SyncProducer::Reports::dr_cb(RdKafka::Message& m) {
  auto* holder = static_cast<std::shared_ptr<Delivery>*>(m.msg_opaque());
  if (!holder) return;
  std::shared_ptr<Delivery> d = std::move(*holder);
  delete holder;
  {
    std::lock_guard lock(d->mu);
    d->done = true;
    d->err = m.err();
    d->errText = m.errstr();
  }
  d->cv.notify_all();
}

common::Result<std::shared_ptr<SyncProducer>> SyncProducer::create(const kafkaClient& client) {
  std::shared_ptr<SyncProducer> p(new SyncProducer());
  p->partition_ = client.settings().partition;
  auto conf = client.conf(client.settings().producer);
  if (!conf) return common::fail(conf.error());
  std::string errstr;
  if ((*conf)->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&p->reports_), errstr) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(&p->events_), errstr) != RdKafka::Conf::CONF_OK)
    return common::fail(errstr);
  p->handle_.reset(RdKafka::Producer::create(conf->get(), errstr));
  if (!p->handle_) return common::fail(errstr);
  p->poller_ = std::thread([raw = p.get()] { raw->pollLoop(); });
  return p;
}

SyncProducer::~SyncProducer() { (void)close(std::chrono::seconds(0)); }

void SyncProducer::pollLoop() {
  while (!stopPolling_) handle_->poll(100);
}

common::Status SyncProducer::send(const std::string& topic, std::string_view key, std::string_view value,
                                  std::optional<common::Clock::time_point> deadline) {
  auto delivery = std::make_shared<Delivery>();
  {
    std::shared_lock lock(closeMu_);
    if (closed_) return common::fail("producer closed");
    // An explicit partition bypasses the partitioner.
    int32_t partition = partition_ ? *partition_ : RdKafka::Topic::PARTITION_UA;
    auto* holder = new std::shared_ptr<Delivery>(delivery);
    RdKafka::ErrorCode err =
        handle_->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                         value.size(), key.data(), key.size(), 0, holder);
    if (err != RdKafka::ERR_NO_ERROR) {
      delete holder;
      return common::fail(RdKafka::err2str(err));
    }
  }
  std::unique_lock lock(delivery->mu);
  if (deadline) {
    if (!delivery->cv.wait_until(lock, *deadline, [&] { return delivery->done; }))
      return common::fail("context deadline exceeded");
  } else {
    delivery->cv.wait(lock, [&] { return delivery->done; });
  }
  if (delivery->err != RdKafka::ERR_NO_ERROR) {
    std::string text = delivery->errText.empty() ? RdKafka::err2str(delivery->err) : delivery->errText;
    if (isConnectionLoss(delivery->err)) return common::fail(connectionError(std::move(text)));
    return common::fail(std::move(text));
  }
  return {};
}

common::Status SyncProducer::close(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
  }
  common::Status result;
  handle_->flush(static_cast<int>(limit.count()));
  if (int left = handle_->outq_len(); left > 0) {
    result = common::fail(fmt::format("{} message(s) still on their way were dropped", left));
    // Purged messages get their (failed) delivery reports on the next polls,
    // which releases their senders.
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    handle_->flush(1000);
  }
  stopPolling_ = true;
  if (poller_.joinable()) poller_.join();
  handle_->poll(0);
  handle_.reset();
  return result;
}

}  // namespace mq
