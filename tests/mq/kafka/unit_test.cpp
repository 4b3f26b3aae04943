// Pieces of the Kafka connector that need no broker: topic filters, version
// and settings, the failures of creation that come before any connection.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>

#include "mq/kafka/consumer.h"
#include "mq/kafka/kafka.h"
#include "mq/kafka/match.h"
#include "mq/kafka/settings.h"

namespace mq {
namespace {

// The rows pin down that a filter must cover the whole address, not just a part of it: "data/P"
// matches neither "data/P/T" nor "xdata/P". "#" may stand for nothing at all, as in "data/#"
// against "data/".
TEST(KafkaMatch, FilterTable) {
  struct Case {
    const char* filter;
    const char* address;
    bool match;
  };
  const Case cases[] = {
      {"data/+/T/#", "data/P/T/D", true},
      {"data/+/T/#", "data/P/T/D/E", true},
      {"data/+/T/#", "data/P/X/D", false},
      {"data/+/T/#", "data/P/T", false},   // "#" still needs the "/" before it
      {"data/+/T/#", "data//T/D", false},  // "+" is one non-empty level
      {"data/+/T/#", "data/P/Q/T/D", false},
      {"data/P", "data/P", true},
      {"data/P", "data/P/T", false},
      {"data/P", "xdata/P", false},
      {"data/#", "data/", true},
      {"#", "logs/logs", true},
      {"logs/+", "logs/logs", true},
      {"a.b/+", "axb/c", true},     // "." is not escaped: any character
      {"data/(", "data/(", false},  // not a valid expression: matches nothing
      {"data/[", "data/[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mqttMatch(c.filter, c.address), c.match) << c.filter << " ~ " << c.address;
}

TEST(KafkaSettings, VersionTable) {
  struct Case {
    const char* text;
    std::vector<unsigned> nums;  // empty: rejected
  };
  const Case cases[] = {
      {"0.10.2.0", {0, 10, 2, 0}},
      {"2.8.0", {2, 8, 0}},
      {"0.8.2.2", {0, 8, 2, 2}},
      {"3.5.1", {3, 5, 1}},
      {"2.8", {}},
      {"0.10.2", {}},
      {"2.8.0.1", {}},
      {"v2.8.0", {}},
      {"2..8", {}},
      {"abc", {}},
      {"2.8.0 ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = parseKafkaVersion(c.text);
    if (c.nums.empty()) {
      // ASSERT rather than EXPECT, because error() below is only meaningful on a failed result;
      // the first wrong row therefore ends the test.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), std::string("invalid version `") + c.text + "`");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.nums) << c.text;
    }
  }
}

// Looks for the exact key and value pair anywhere in the list, whatever its position. To show that
// a setting was left out use hasKey, since a false result here could also mean a different value.
bool hasProp(const KafkaProps& props, const std::string& k, const std::string& v) {
  return std::find(props.begin(), props.end(), std::make_pair(k, v)) != props.end();
}
bool hasKey(const KafkaProps& props, const std::string& k) {
  return std::any_of(props.begin(), props.end(), [&](const auto& p) { return p.first == k; });
}

// One cfg is changed step by step and mapped three times, so each later stage still carries the
// fields set before it. Settings in common are meant for both kinds of client, and the producer
// list can hold its own value for the same key.
TEST(KafkaSettings, MapsConfiguration) {
  KafkaConfig cfg;
  // The blank entry must vanish from the joined list without leaving a double comma.
  cfg.Brokers = {"127.0.0.1:9092", "", "127.0.0.2:9093"};
  auto s = buildKafkaSettings(cfg);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(hasProp(s->common, "bootstrap.servers", "127.0.0.1:9092,127.0.0.2:9093"));
  EXPECT_TRUE(hasProp(s->common, "broker.version.fallback", "0.10.2.0"));
  EXPECT_FALSE(hasKey(s->common, "api.version.request"));
  EXPECT_FALSE(hasKey(s->common, "max.in.flight.requests.per.connection"));
  EXPECT_FALSE(hasKey(s->common, "client.id"));
  EXPECT_FALSE(hasKey(s->consumer, "enable.auto.commit"));
  EXPECT_FALSE(hasKey(s->producer, "partitioner"));
  // Publishes do not wait for each other: the idempotent producer keeps a
  // key's messages in order through retries.
  EXPECT_TRUE(hasProp(s->producer, "enable.idempotence", "true"));
  EXPECT_TRUE(hasProp(s->producer, "max.in.flight.requests.per.connection", "5"));
  EXPECT_FALSE(s->partition);

  cfg.Version = "0.9.0.1";  // a broker that cannot be asked for its versions
  cfg.MaxOpenRequests = 3;
  cfg.ClientID = "ravik";
  cfg.AutoCommit = false;
  cfg.Balancer = "Murmur2Balancer";
  cfg.Partition = 2;
  s = buildKafkaSettings(cfg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(hasProp(s->common, "broker.version.fallback", "0.9.0.1"));
  EXPECT_TRUE(hasProp(s->common, "api.version.request", "false"));
  EXPECT_TRUE(hasProp(s->common, "max.in.flight.requests.per.connection", "3"));  // consumers
  // A broker before 0.11 has no idempotent producer: one request in flight.
  EXPECT_FALSE(hasKey(s->producer, "enable.idempotence"));
  EXPECT_TRUE(hasProp(s->producer, "max.in.flight.requests.per.connection", "1"));
  EXPECT_TRUE(hasProp(s->common, "client.id", "ravik"));
  EXPECT_TRUE(hasProp(s->consumer, "enable.auto.commit", "false"));
  EXPECT_TRUE(hasProp(s->producer, "partitioner", "murmur2_random"));
  EXPECT_EQ(s->partition, 2);

  // The idempotent producer allows at most five requests in flight.
  cfg.Version = "2.8.0";
  // With idempotence back on, the requested 10 is lowered to 5 for the producer, the same value
  // the first stage got without asking.
  cfg.MaxOpenRequests = 10;
  s = buildKafkaSettings(cfg);
  ASSERT_TRUE(s);
  EXPECT_TRUE(hasProp(s->producer, "enable.idempotence", "true"));
  EXPECT_TRUE(hasProp(s->producer, "max.in.flight.requests.per.connection", "5"));
}

// Names are matched with their case, so "hash" is unknown although "Hash" is not. Unknown names
// give an empty string instead of an error.
TEST(KafkaSettings, BalancerNames) {
  EXPECT_EQ(partitionerFor("Hash"), "fnv1a_random");
  EXPECT_EQ(partitionerFor("ReferenceHash"), "fnv1a_random");
  EXPECT_EQ(partitionerFor("CRC32Balancer"), "consistent");
  EXPECT_EQ(partitionerFor("Murmur2Balancer"), "murmur2_random");
  for (const char* other : {"", "hash", "RoundRobin", "LeastBytes"}) EXPECT_EQ(partitionerFor(other), "") << other;
}

TEST(KafkaCreateSettings, ConfigurationErrors) {
  KafkaConfig cfg;
  auto r = NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kafka地址为空");

  // A list holding only blank entries counts as no address at all.
  cfg.Brokers = {""};
  r = NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kafka地址为空");

  cfg.Brokers = {"127.0.0.1:9092"};
  cfg.Version = "2.8";
  r = NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "解析kafka的version错误:invalid version `2.8`");
  // The outer text is a prefix plus the cause's own text. The cause must be present before the
  // next line dereferences it.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "invalid version `2.8`");

  // A setting librdkafka rejects fails the creation before any connection.
  cfg.Version = "";
  // librdkafka accepts only positive values here, so -1 passes the connector's own address and
  // version checks and fails when the client is created.
  cfg.MaxOpenRequests = -1;
  r = NewKafkaClient(cfg);
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest of the text is not fixed by this test.
  EXPECT_TRUE(r.error().text().starts_with("创建kafka客户端错误:")) << r.error().text();
}

// Builds group metadata with generation 42 without joining a group, has librdkafka serialise it,
// and checks that the parser finds the 42 in those bytes.
TEST(KafkaGeneration, ReadsLibrdkafkaMetadataForm) {
  rd_kafka_consumer_group_metadata_t* md =
      rd_kafka_consumer_group_metadata_new_with_genid("group", 42, "member-1", nullptr);
  void* buf = nullptr;
  size_t size = 0;
  rd_kafka_error_t* err = rd_kafka_consumer_group_metadata_write(md, &buf, &size);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(generationFromMetadata(buf, size), 42);
  // Cut to five bytes, the buffer ends before the generation, which must give -1 and not a read
  // past the end.
  EXPECT_EQ(generationFromMetadata(buf, 5), -1);
  // The length 11 is the seven-character prefix plus four bytes, enough for a 32-bit number, so it
  // is the unknown prefix that gets this refused.
  EXPECT_EQ(generationFromMetadata("CGMDv9:xxxx", 11), -1);
  // librdkafka allocated the buffer, so its own free function must release it; no client handle is
  // involved, hence the null.
  rd_kafka_mem_free(nullptr, buf);
  rd_kafka_consumer_group_metadata_destroy(md);
}

}  // namespace
}  // namespace mq
