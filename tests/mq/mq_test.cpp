/*
 * Checks the broker-independent helpers of mq: splitting a topic into parts, joining parts into an
 * address, and the address texts built from configurations.
 */
#include <gtest/gtest.h>

#include "mq/mq.h"

namespace {

using Parts = std::vector<std::string>;

// A positive n caps the number of parts, zero gives none and any negative n means no cap. Thus
// "/a/" with 2 stops after the first separator and leaves "a/" whole.
TEST(SplitN, BoundedSplitOfTopics) {
  struct Case {
    std::string s;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"data/P/T/D", 2, {"data", "P/T/D"}},  // the last part holds the rest unsplit
      {"data/P/T/D", 1, {"data/P/T/D"}},
      {"data/P/T/D", 4, {"data", "P", "T", "D"}},
      {"data/P/T/D", 9, {"data", "P", "T", "D"}},
      {"data/P/T/D", 0, {}},  // no parts at all
      {"data/P/T/D", -1, {"data", "P", "T", "D"}},
      {"data/P/T/D", -7, {"data", "P", "T", "D"}},
      {"a//b", -1, {"a", "", "b"}},  // empty levels are kept
      {"/a/", -1, {"", "a", ""}},
      {"/a/", 2, {"", "a/"}},
      {"plain", 3, {"plain"}},
      {"", -1, {""}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mq::splitN(c.s, "/", c.n), c.want) << '"' << c.s << "\" n=" << c.n;
  }
  EXPECT_EQ(mq::splitN("logs.P.info", ".", 2), (Parts{"logs", "P.info"}));
}

TEST(Join, TopicParamsBecomeOneAddress) {
  EXPECT_EQ(mq::join({}, "/"), "");
  EXPECT_EQ(mq::join({"data"}, "/"), "data");
  EXPECT_EQ(mq::join({"logs", "P", "info", "T", "D"}, "/"), "logs/P/info/T/D");
  EXPECT_EQ(mq::join({"logs", "P", "info", "T", "D"}, "."), "logs.P.info.T.D");
  // An empty part keeps its separators, mirroring how splitN keeps empty levels.
  EXPECT_EQ(mq::join({"a", "", "b"}, "/"), "a//b");
}

TEST(Config, AddressTexts) {
  mq::MQTTConfig m;
  m.Host = "emqx";
  EXPECT_EQ(m.DNS(), "tcp://emqx:1883");

  mq::RabbitMQConfig r;
  r.Host = "rabbitmq";
  r.Password = "s3cret";
  r.VHost = "v";
  // User and port were not set above, so admin and 5672 are defaults.
  EXPECT_EQ(r.DNS(), "amqp://admin@rabbitmq:5672/v");  // the password stays out of logs
}

}  // namespace
