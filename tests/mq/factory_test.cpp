/*
 * Checks that the factory picks a connector by its type name, ignoring case, and tells an unknown
 * type apart from a connector that fails to start.
 */
#include <gtest/gtest.h>

#include "mosquitto.h"
#include "mq/mq.h"

namespace {

mq::Config mqttConfig(const std::string& type, int port) {
  mq::Config cfg;
  cfg.Type = type;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = port;
  return cfg;
}

TEST(NewMQ, TypeIsMatchedWithoutCase) {
  testsupport::Mosquitto broker;
  for (std::string type : {"MQTT", "Mqtt", "mqtt"}) {
    auto c = mq::NewMQ(mqttConfig(type, broker.port()));
    ASSERT_TRUE(c) << type << ": " << c.error().text();
    ASSERT_TRUE(c->mq && c->cleanUp);
    EXPECT_TRUE(c->mq->Publish(common::Context(), {"factory", type}, "x")) << type;
    c->cleanUp();
  }
}

TEST(NewMQ, UnknownTypesAreRejected) {
  // The whole string must match: neither a suffix nor a leading space is tolerated.
  for (std::string type : {"amqp", "", "mqtt5", " mqtt"}) {
    auto c = mq::NewMQ(mqttConfig(type, 1));
    ASSERT_FALSE(c) << '"' << type << '"';
    EXPECT_EQ(c.error().text(), "未知mq类型");
  }
}

TEST(NewMQ, ConnectorCreationErrorIsReturned) {
  auto c = mq::NewMQ(mqttConfig("mqtt", testsupport::freePort()));  // nothing listens there
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().text().empty());
  // A different text proves the type was recognised and the failure came from connecting.
  EXPECT_NE(c.error().text(), "未知mq类型");
}

}  // namespace
