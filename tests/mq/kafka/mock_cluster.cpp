/*
 * Runs a one-broker Kafka mock inside the test process, hosted by a producer handle that serves
 * only to carry it. Tests pass the address from bootstraps() to the free functions, each of which
 * builds a short-lived consumer, does one job and closes it. These name their partitions directly
 * instead of subscribing, so no group rebalance is involved. A read that runs out of time returns
 * what it has, and a failed offset lookup returns -1.
 */
#include "mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <stdexcept>

namespace kafkatest {

MockCluster::MockCluster() {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk_) throw std::runtime_error(errstr);
  // The broker calls below pass id 1 because mock brokers are numbered from 1 and there is just
  // this one.
  cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
  if (!cluster_) throw std::runtime_error("mock cluster");
}

MockCluster::~MockCluster() {
  // The mock cluster lives on the rk_ handle, so it has to go before the handle does.
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(rk_);
}

std::string MockCluster::bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

void MockCluster::createTopic(const std::string& topic, int partitions) {
  if (rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw std::runtime_error("mock topic");
}

void MockCluster::setBrokerDown(bool down) {
  if (down)
    rd_kafka_mock_broker_set_down(cluster_, 1);
  else
    rd_kafka_mock_broker_set_up(cluster_, 1);
}

void MockCluster::failRequests(int apiKey, const std::vector<int>& errors, std::chrono::milliseconds delay) {
  // Each error is pushed separately with a count of 1: {7, 6} with a 50 ms delay queues two
  // answers, 7 first, each held 50 ms. A throw part-way leaves the earlier ones queued.
  for (int err : errors)
    if (rd_kafka_mock_broker_push_request_error_rtts(cluster_, 1, static_cast<int16_t>(apiKey), 1,
                                                     static_cast<rd_kafka_resp_err_t>(err),
                                                     static_cast<int>(delay.count())) != RD_KAFKA_RESP_ERR_NO_ERROR)
      throw std::runtime_error("mock request error");
}

size_t MockCluster::pendingErrors(int apiKey) const {
  size_t n = 0;
  rd_kafka_mock_broker_error_stack_cnt(cluster_, 1, static_cast<int16_t>(apiKey), &n);
  return n;
}

namespace {

std::unique_ptr<RdKafka::KafkaConsumer> plainConsumer(const std::string& bootstraps, const std::string& group) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", group, err);
  // Reading must not move a group's offset; only an explicit commitSync does.
  conf->set("enable.auto.commit", "false", err);
  conf->set("log_level", "3", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error(err);
  return c;
}

std::vector<RdKafka::TopicPartition*> partitionList(const std::string& topic, int partitions, int64_t offset) {
  std::vector<RdKafka::TopicPartition*> tps;
  // Three partitions give numbers 0, 1 and 2. The caller owns the raw pointers and frees them with
  // TopicPartition::destroy.
  for (int p = 0; p < partitions; ++p) tps.push_back(RdKafka::TopicPartition::create(topic, p, offset));
  return tps;
}

}  // namespace

std::vector<Record> readTopic(const std::string& bootstraps, const std::string& topic, int partitions, size_t count,
                              std::chrono::milliseconds limit) {
  auto c = plainConsumer(bootstraps, "test-reader");
  auto tps = partitionList(topic, partitions, RdKafka::Topic::OFFSET_BEGINNING);
  c->assign(tps);
  RdKafka::TopicPartition::destroy(tps);
  std::vector<Record> out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    // A poll that finds nothing within 100 ms also comes back as a message with an error, so this
    // returns to the deadline check.
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    Record r{m->partition(), m->offset(), "", std::string(static_cast<const char*>(m->payload()), m->len())};
    if (m->key_pointer()) r.key.assign(static_cast<const char*>(m->key_pointer()), m->key_len());
    out.push_back(std::move(r));
  }
  c->close();
  return out;
}

void commitOffsets(const std::string& bootstraps, const std::string& group, const std::string& topic, int partitions,
                   int64_t offset) {
  auto c = plainConsumer(bootstraps, group);
  auto tps = partitionList(topic, partitions, offset);
  auto err = c->commitSync(tps);
  RdKafka::TopicPartition::destroy(tps);
  c->close();
  // Thrown last so that the partition list and the consumer are released first.
  if (err != RdKafka::ERR_NO_ERROR) throw std::runtime_error(RdKafka::err2str(err));
}

int64_t committedOffset(const std::string& bootstraps, const std::string& group, const std::string& topic,
                        int32_t partition) {
  auto c = plainConsumer(bootstraps, group);
  std::vector<RdKafka::TopicPartition*> tps{RdKafka::TopicPartition::create(topic, partition)};
  auto err = c->committed(tps, 5000);
  // -1 marks a failed lookup; a successful one for a group without a commit yields librdkafka's
  // invalid offset, -1001.
  int64_t off = err == RdKafka::ERR_NO_ERROR ? tps[0]->offset() : -1;
  RdKafka::TopicPartition::destroy(tps);
  c->close();
  return off;
}

}  // namespace kafkatest
