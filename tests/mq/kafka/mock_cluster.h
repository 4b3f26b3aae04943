#pragma once
// librdkafka's in-process mock cluster (a Kafka protocol peer on loopback)
// and plain librdkafka clients that read what the connector wrote.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace kafkatest {

class MockCluster {
 public:
  MockCluster();
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  std::string bootstraps() const;
  void createTopic(const std::string& topic, int partitions);
  void setBrokerDown(bool down);
  // The next requests of this kind (the Kafka protocol's request key:
  // produceRequest, initProducerIdRequest) each fail with one of these
  // broker error codes, in turn; each failing answer is held back for
  // `delay`, while the broker goes on taking the connection's later
  // requests.
  static constexpr int produceRequest = 0, initProducerIdRequest = 22;
  void failRequests(int apiKey, const std::vector<int>& errors,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Failures of failRequests not yet used up.
  size_t pendingErrors(int apiKey) const;

 private:
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
};

struct Record {
  int32_t partition;
  int64_t offset;
  std::string key;
  std::string value;
};

// Reads a topic from the start of each partition until `count` records have
// arrived or `limit` has passed.
std::vector<Record> readTopic(const std::string& bootstraps, const std::string& topic, int partitions, size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// Commits `offset` for `group` on every partition of the topic, so that the
// group's next consumer starts there (instead of at the end).
void commitOffsets(const std::string& bootstraps, const std::string& group, const std::string& topic, int partitions,
                   int64_t offset);

// The offset committed by `group` on one partition, or -1001 when none.
int64_t committedOffset(const std::string& bootstraps, const std::string& group, const std::string& topic,
                        int32_t partition);

}  // namespace kafkatest
