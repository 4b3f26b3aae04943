// The driver produces points to the topic "data" with the key
// <project>/<table>/<device> and device-log lines to "logs" with the key
// <project>/<level>/<table>/<device>.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sources.h"

namespace fleetsub {

namespace {

const char* const kTopics[] = {"data", "logs"};

// The views point into the message, so it must outlive this call. A message without a key gives an
// empty device and level.
void take(Record& rec, const RdKafka::Message& m, long long at) {
  const std::string_view key =
      m.key_pointer() ? std::string_view(static_cast<const char*>(m.key_pointer()), m.key_len()) : std::string_view();
  const std::string_view device = last(key, '/');
  if (m.topic_name() == "data")
    rec.point(at, std::string_view(static_cast<const char*>(m.payload()), m.len()), device);
  else
    rec.log(at, part(key, 1, '/'), device);
}

// Returns null once the reason is on stderr. Commits are off because the reader is given its start
// offsets explicitly and never resumes from stored ones.
std::unique_ptr<RdKafka::KafkaConsumer> consumerOf(const std::string& brokers) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  for (const auto& [k, v] : {std::pair<const char*, std::string>{"bootstrap.servers", brokers},
                             {"group.id", "ravik-fleet-sub"},
                             {"enable.auto.commit", "false"},
                             {"log_level", "3"}}) {
    if (conf->set(k, v, err) != RdKafka::Conf::CONF_OK) {
      std::fprintf(stderr, "ravik-fleet-sub: %s\n", err.c_str());
      return nullptr;
    }
  }
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) std::fprintf(stderr, "ravik-fleet-sub: %s\n", err.c_str());
  return c;
}

}  // namespace

int followKafka(const Source& src, Record& rec, const WaitForStop& waitForStop) {
  auto c = consumerOf(src.brokers);
  if (!c) return 1;
  // Both topics are new, so reading from their start misses nothing the
  // driver produces after this.
  std::vector<RdKafka::TopicPartition*> tps;
  // Partition 0 is the whole topic, as serveKafkaCluster creates each with one partition.
  // Assigning it directly avoids a group rebalance, so there is no wait before the announcement.
  for (const char* t : kTopics) tps.push_back(RdKafka::TopicPartition::create(t, 0, RdKafka::Topic::OFFSET_BEGINNING));
  const RdKafka::ErrorCode assigned = c->assign(tps);
  // The consumer keeps its own copy of the list, so it is freed here, before the check, on success
  // and failure alike.
  RdKafka::TopicPartition::destroy(tps);
  if (assigned != RdKafka::ERR_NO_ERROR) {
    std::fprintf(stderr, "ravik-fleet-sub: assign: %s\n", RdKafka::err2str(assigned).c_str());
    return 1;
  }
  announceSubscribed();

  std::atomic<bool> stopping{false};
  std::thread reader([&] {
    while (!stopping) {
      // Waits at most 200 ms, which bounds how long the loop takes to notice `stopping`. A timeout
      // also comes back as a message, with an error code, and is passed over.
      std::unique_ptr<RdKafka::Message> m(c->consume(200));
      if (m->err() == RdKafka::ERR_NO_ERROR) take(rec, *m, nowMicros());
    }
  });
  waitForStop();
  stopping = true;
  // The reader has to be finished before the consumer it uses is closed.
  reader.join();
  c->close();
  return 0;
}

int serveKafkaCluster(const WaitForStop& waitForStop) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  // This producer sends nothing; the mock cluster needs a client handle to live in. On success the
  // handle takes over `conf`.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "ravik-fleet-sub: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  if (!cluster) {
    std::fprintf(stderr, "ravik-fleet-sub: the mock cluster did not start\n");
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const char* t : kTopics) {
    // One partition and one replica: the cluster has a single broker, and followKafka reads
    // partition 0 only.
    if (rd_kafka_mock_topic_create(cluster, t, 1, 1) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "ravik-fleet-sub: creating topic %s failed\n", t);
      return 1;
    }
  }
  std::printf("bootstrap %s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  // Without the flush, a parent reading through a pipe would not see the address while this
  // process waits.
  std::fflush(stdout);
  waitForStop();
  // The cluster goes before the handle it was created on.
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}

}  // namespace fleetsub
