#include "mq/kafka/consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "logger/logger.h"
#include "mq/kafka/connector.h"

namespace mq {

namespace {

constexpr int pollMs = 100;                             // consume call and task wake-ups
constexpr std::chrono::milliseconds notifyDelay{1000};  // from a consumption's end to the observers

// One dropped connection is not the group's failure: librdkafka reconnects
// by itself, and brokers close idle connections as a matter of course. Losing
// every broker still is ("all brokers down"), as are all other errors.
bool consumerIgnores(RdKafka::ErrorCode err) { return err == RdKafka::ERR__TRANSPORT; }

// Ends a task by counting it, whatever way it leaves.
struct EndMark {
  std::atomic<int>& ended;
  ~EndMark() { ++ended; }
};

}  // namespace

bool ConsumeProgress::firstTime(int32_t partition, int64_t offset) {
  std::lock_guard lock(mu_);
  auto [it, added] = next_.try_emplace(partition, offset + 1);
  if (added) return true;
  if (offset < it->second) return false;
  it->second = offset + 1;
  return true;
}

std::chrono::milliseconds ConsumeProgress::nextPause() {
  const int n = failures_++;
  if (n == 0) return std::chrono::milliseconds(0);
  return std::min(std::chrono::milliseconds(1000) * (1 << std::min(n - 1, 4)), std::chrono::milliseconds(10000));
}

int32_t generationFromMetadata(const void* buf, size_t size) {
  // librdkafka has no getter for the generation; its group metadata has a
  // serialised form (for handing to a transactional producer) that starts
  // with a magic text followed by the generation in host byte order.
  static constexpr char magic[] = "CGMDv2:";
  constexpr size_t magicLen = sizeof(magic) - 1;
  int32_t gen = -1;
  if (size >= magicLen + sizeof(gen) && std::memcmp(buf, magic, magicLen) == 0)
    std::memcpy(&gen, static_cast<const char*>(buf) + magicLen, sizeof(gen));
  return gen;
}

int32_t generationID(RdKafka::KafkaConsumer& consumer) {
  rd_kafka_t* rk = consumer.c_ptr();
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(rk);
  if (!md) return -1;
  void* buf = nullptr;
  size_t size = 0;
  int32_t gen = -1;
  if (rd_kafka_error_t* err = rd_kafka_consumer_group_metadata_write(md, &buf, &size)) {
    rd_kafka_error_destroy(err);
  } else {
    gen = generationFromMetadata(buf, size);
    rd_kafka_mem_free(rk, buf);
  }
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

kafkaHandler::kafkaHandler(kafka& connector, common::Context parent, TopicParams topicParams, int splitN,
                           Handler handler, std::shared_ptr<ConsumeProgress> progress)
    : splitN(splitN),
      handler(std::move(handler)),
      connector(connector),
      topicParams(std::move(topicParams)),
      topicString(mq::join(this->topicParams, "/")),
      filter(topicString),
      parent(std::move(parent)),
      progress(std::move(progress)),
      events_([this](const common::Error& e) { groupError(e); }, consumerIgnores) {
  std::tie(ctx, cancel) = this->parent.withCancel();
}

common::Result<std::shared_ptr<kafkaHandler>> kafkaHandler::create(kafka& connector, const kafkaClient& client,
                                                                   common::Context parent, TopicParams topicParams,
                                                                   int splitN, Handler handler,
                                                                   std::shared_ptr<ConsumeProgress> progress) {
  std::shared_ptr<kafkaHandler> h(new kafkaHandler(connector, std::move(parent), std::move(topicParams), splitN,
                                                   std::move(handler), std::move(progress)));
  KafkaProps props = client.settings().consumer;
  props.emplace_back("group.id", connector.groupID());
  auto conf = client.conf(props);
  if (!conf) return common::fail(conf.error());
  std::string errstr;
  if ((*conf)->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(h.get()), errstr) != RdKafka::Conf::CONF_OK ||
      (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(&h->events_), errstr) != RdKafka::Conf::CONF_OK)
    return common::fail(errstr);
  h->consumer_.reset(RdKafka::KafkaConsumer::create(conf->get(), errstr));
  if (!h->consumer_) return common::fail(errstr);
  return h;
}

kafkaHandler::~kafkaHandler() {
  cancel();
  join();
  if (consumer_ && !consumerClosed_) consumer_->close();
}

void kafkaHandler::start() {
  watcherThread_ = std::thread([this] { watcherTask(); });
  groupErrThread_ = std::thread([this] { groupErrorTask(); });
  consumeThread_ = std::thread([this] { consumeTask(); });
}

void kafkaHandler::join() {
  for (auto* t : {&consumeThread_, &groupErrThread_, &watcherThread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();  // the clean-up run by this very task: it ends by itself
    else
      t->join();
  }
}

void kafkaHandler::groupError(const common::Error& e) {
  {
    std::lock_guard lock(groupErrMu_);
    groupErrors_.push_back(e);
  }
  groupErrCv_.notify_all();
}

void kafkaHandler::report(const common::Error& e) {
  {
    std::lock_guard lock(errMu_);
    if (errChan_) return;  // the watcher takes only the first report
    errChan_ = e;
  }
  errCv_.notify_all();
}

void kafkaHandler::consumeTask() {
  EndMark mark{ended_};
  logger::Infof("订阅数据,topic:{}", topic());
  if (auto st = runGroup(); !st) {
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic(), st.error().text());
    report(st.error());
  }
}

common::Status kafkaHandler::runGroup() {
  if (auto err = consumer_->subscribe({topic()}); err != RdKafka::ERR_NO_ERROR) {
    consumer_->close();
    consumerClosed_ = true;
    return common::fail(RdKafka::err2str(err));
  }
  while (!ctx.done()) {
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(pollMs));
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR:
        claim(*m);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default:
        if (!consumerIgnores(m->err())) groupError(common::Error(m->errstr()));
        break;
    }
  }
  // Leaving the group revokes the assignment (the session's cleanup) and
  // commits the stored offsets when automatic commits are on.
  auto err = consumer_->close();
  consumerClosed_ = true;
  if (err != RdKafka::ERR_NO_ERROR) return common::fail(RdKafka::err2str(err));
  return {};
}

void kafkaHandler::claim(const RdKafka::Message& m) {
  std::string address = m.topic_name();
  address += '/';
  if (m.key_pointer()) address.append(static_cast<const char*>(m.key_pointer()), m.key_len());
  // A message read again by a later run of this subscription is not handed
  // over twice.
  if (filter.matches(address) && progress->firstTime(m.partition(), m.offset()))
    handler(address, mq::splitN(address, "/", splitN),
            std::string_view(static_cast<const char*>(m.payload()), m.len()));
  // Marked as consumed whether it matched or not, so that a filtered
  // subscription does not read the same messages again after a restart.
  std::vector<RdKafka::TopicPartition*> offsets{
      RdKafka::TopicPartition::create(m.topic_name(), m.partition(), m.offset() + 1)};
  consumer_->offsets_store(offsets);
  RdKafka::TopicPartition::destroy(offsets);
}

void kafkaHandler::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  bool cooperative = consumer->rebalance_protocol() == "COOPERATIVE";
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", listV(topicParams), consumer->memberid(),
                  generationID(*consumer));
    progress->assigned();
    if (cooperative)
      delete consumer->incremental_assign(partitions);
    else
      consumer->assign(partitions);
    return;
  }
  if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", listV(topicParams),
                  consumer->memberid(), generationID(*consumer));
    // The session is over: this consumption ends and the observers are told.
    cancel();
    if (cooperative)
      delete consumer->incremental_unassign(partitions);
    else
      consumer->unassign();
    return;
  }
  consumer->unassign();
  groupError(common::Error(RdKafka::err2str(err)));
}

void kafkaHandler::groupErrorTask() {
  EndMark mark{ended_};
  while (true) {
    if (ctx.done()) {
      logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topic());
      return;
    }
    std::unique_lock lock(groupErrMu_);
    groupErrCv_.wait_for(lock, std::chrono::milliseconds(pollMs), [&] { return !groupErrors_.empty(); });
    if (groupErrors_.empty()) continue;
    common::Error e = groupErrors_.front();
    groupErrors_.pop_front();
    lock.unlock();
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", topic(), e.text());
    cancel();
    report(e);
    return;
  }
}

void kafkaHandler::watcherTask() {
  EndMark mark{ended_};
  while (true) {
    std::unique_lock lock(errMu_);
    errCv_.wait_for(lock, std::chrono::milliseconds(pollMs), [&] { return errChan_.has_value(); });
    if (errChan_) {
      common::Error e = *errChan_;
      lock.unlock();
      logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", listV(topicParams), e.text());
      // The consumption is over; its other tasks stop with it.
      cancel();
      break;
    }
    lock.unlock();
    if (ctx.done()) {
      logger::Infof("订阅数据,发起停止,topic:{}", listV(topicParams));
      break;
    }
  }
  // After the clean-up there is nothing to subscribe again to.
  if (!connector.pause(notifyDelay)) return;
  connector.lostCallback();
  connector.connectCallback();
  // The group ended on its own (broker lost, group error, partitions
  // revoked) while the caller still wants the messages: run it again.
  if (!parent.done()) connector.runAgain(*this);
}

}  // namespace mq
