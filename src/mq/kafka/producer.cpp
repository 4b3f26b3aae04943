#include "mq/kafka/producer.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "mq/mq.h"

namespace mq {

namespace {

// librdkafka's queue holds queue.buffering.max.messages (100,000) messages;
// when it is full the broker is away or slower than the publishers. A
// publisher waits this long for room before the message is refused; no
// longer, since commands and io threads publish device-log lines too.
constexpr std::chrono::milliseconds kQueueFullWait{50};
constexpr std::chrono::milliseconds kQueueFullStep{1};

// Set on the thread that serves this process's delivery reports: waiting
// there for room in the queue would hold up the very reports that make it.
thread_local bool servesReports = false;

// Failures after which the message is intact and can be sent again: no
// broker was reachable (the delivery timeout ran out while the cluster was
// away), the local queue was full, the producer was closed with the
// message still on its way, or it failed as a whole (its fatal state; the
// connector makes a new one). Anything else is the broker's or
// librdkafka's refusal of this message.
bool canBeSentAgain(RdKafka::ErrorCode err) {
  switch (err) {
    case RdKafka::ERR__MSG_TIMED_OUT:
    case RdKafka::ERR__TRANSPORT:
    case RdKafka::ERR__ALL_BROKERS_DOWN:
    case RdKafka::ERR_REQUEST_TIMED_OUT:
    case RdKafka::ERR__QUEUE_FULL:
    case RdKafka::ERR__PURGE_QUEUE:
    case RdKafka::ERR__PURGE_INFLIGHT:
    case RdKafka::ERR__FATAL:
      return true;
    default:
      return false;
  }
}

}  // namespace

common::Error Producer::failure(RdKafka::ErrorCode err, std::string_view errText) {
  std::string text = errText.empty() ? RdKafka::err2str(err) : std::string(errText);
  if (canBeSentAgain(err)) return connectionError(std::move(text));
  return common::Error(std::move(text));
}

// librdkafka carries the report, on the heap, as the message's opaque value
// and hands it back with the delivery report.
void Producer::Reports::dr_cb(RdKafka::Message& m) {
  std::unique_ptr<OutcomeReport> report(static_cast<OutcomeReport*>(m.msg_opaque()));
  if (!report) return;
  Outcome o;
  o.err = m.err();
  std::string errText, topic = m.topic_name();
  if (o.err != RdKafka::ERR_NO_ERROR) errText = m.errstr();
  o.errText = errText;
  o.topic = topic;
  if (m.key_pointer()) o.key = {static_cast<const char*>(m.key_pointer()), m.key_len()};
  if (m.payload()) o.payload = {static_cast<const char*>(m.payload()), m.len()};
  (*report)(o);
}

common::Result<std::shared_ptr<Producer>> Producer::create(const kafkaClient& client) {
  std::shared_ptr<Producer> p(new Producer());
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

Producer::~Producer() { (void)close(std::chrono::seconds(0)); }

void Producer::pollLoop() {
  servesReports = true;
  while (!stopPolling_) handle_->poll(100);
}

RdKafka::ErrorCode Producer::enqueue(const std::string& topic, std::string_view key, std::string_view value,
                                     void* opaque) {
  // An explicit partition bypasses the partitioner.
  const int32_t partition = partition_ ? *partition_ : RdKafka::Topic::PARTITION_UA;
  const auto until = std::chrono::steady_clock::now() + kQueueFullWait;
  while (true) {
    RdKafka::ErrorCode err;
    {
      std::shared_lock lock(closeMu_);
      if (closed_) return RdKafka::ERR__DESTROY;
      err = handle_->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                             value.size(), key.data(), key.size(), 0, opaque);
    }
    if (err != RdKafka::ERR__QUEUE_FULL || onReportThread() || std::chrono::steady_clock::now() >= until) return err;
    std::this_thread::sleep_for(kQueueFullStep);
  }
}

void Producer::produce(const std::string& topic, std::string_view key, std::string_view value, OutcomeReport report) {
  auto* holder = new OutcomeReport(std::move(report));
  RdKafka::ErrorCode err = enqueue(topic, key, value, holder);
  if (err == RdKafka::ERR_NO_ERROR) return;
  // Refused: librdkafka did not take the message, nor the report with it.
  std::unique_ptr<OutcomeReport> refused(holder);
  std::string text = err == RdKafka::ERR__DESTROY ? "producer closed" : RdKafka::err2str(err);
  (*refused)(Outcome{err, text, topic, key, value});
}

common::Status Producer::send(const std::string& topic, std::string_view key, std::string_view value,
                              std::optional<common::Clock::time_point> deadline) {
  // Shared with the report, so that it outlives a sender that gave up at
  // its deadline.
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
    std::string errText;
  };
  auto w = std::make_shared<Waiting>();
  produce(topic, key, value, [w](const Outcome& o) {
    {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->err = o.err;
      w->errText = o.errText;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  if (deadline) {
    if (!w->cv.wait_until(lock, *deadline, [&] { return w->done; })) return common::fail("context deadline exceeded");
  } else {
    w->cv.wait(lock, [&] { return w->done; });
  }
  if (w->err != RdKafka::ERR_NO_ERROR) return common::fail(failure(w->err, w->errText));
  return {};
}

std::string Producer::fatalReason() {
  std::shared_lock lock(closeMu_);
  if (closed_) return {};
  std::string reason;
  if (handle_->fatal_error(reason) == RdKafka::ERR_NO_ERROR) return {};
  return reason.empty() ? RdKafka::err2str(RdKafka::ERR__FATAL) : reason;
}

bool Producer::onReportThread() { return servesReports; }

common::Status Producer::close(std::chrono::milliseconds limit) {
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
    // which releases their senders and callers.
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    handle_->flush(1000);
  }
  stopPolling_ = true;
  if (poller_.joinable()) poller_.join();
  // Ending the handle would drop reports not yet served, and their callers
  // would wait for ever: serve every one first.
  servesReports = true;
  for (int i = 0; i < 100 && handle_->outq_len() > 0; ++i) handle_->poll(100);
  handle_->poll(0);
  servesReports = false;
  handle_.reset();
  return result;
}

}  // namespace mq
