/*
 * Runs topicMatches over a table of filter and topic pairs and compares each answer with the
 * expected one; a mismatch prints its pair and the loop goes on, so one run shows every wrong row.
 */
#include <gtest/gtest.h>

#include "mq/mqtt/topic.h"

namespace {

TEST(TopicMatches, FiltersSelectTopics) {
  struct Case {
    const char* filter;
    const char* topic;
    bool want;
  };
  // Neighbouring rows often differ in a single level: data/+/+/+ takes data/P/T/D but not
  // data/P/T, because each "+" stands for exactly one level.
  const Case cases[] = {
      {"data/P/T/D", "data/P/T/D", true},
      {"data/P/T/D", "data/P/T/E", false},
      {"data/P/T", "data/P/T/D", false},
      {"data/P/T/D", "data/P/T", false},
      {"data/+/+/+", "data/P/T/D", true},
      {"data/+/+/+", "data/P/T", false},
      {"data/+/T/D", "data//T/D", true},  // "+" matches an empty level
      {"data/#", "data/P/T/D", true},
      {"data/#", "data", true},  // "#" also selects the parent level
      {"data/+", "data", false},
      {"#", "data/P", true},
      {"+/+", "/finance", true},
      {"/+", "/finance", true},
      {"+", "/finance", false},
      {"#", "$SYS/broker/uptime", false},  // broker topics need an explicit "$" level
      {"+/broker/uptime", "$SYS/broker/uptime", false},
      {"$SYS/#", "$SYS/broker/uptime", true},
      {"$share/g/data/#", "data/P", true},
      {"$share/g", "data", false},
      {"Data/#", "data/P", false},  // case matters
      {"", "data", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mq::mqtt::topicMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
