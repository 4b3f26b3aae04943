// Kafka TLS, SASL and passed-through properties. librdkafka's mock cluster
// speaks neither TLS nor SASL, so the security settings are shown to reach
// the client by the client's own errors against it: "SASL Handshake not
// supported by broker" and "SSL handshake failed". Passed-through
// properties are shown by the client taking or refusing their values.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "certificates.h"
#include "common/ascii.h"
#include "mock_cluster.h"
#include "mq/kafka/kafka.h"
#include "mq/kafka/settings.h"
#include "process.h"

namespace kafka_security {

using kafkatest::MockCluster;

// Sets the broker address and nothing else, so what a test changes afterwards is the sole
// difference from a default configuration.
mq::KafkaConfig configFor(const MockCluster& cluster) {
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster.bootstraps()};
  return cfg;
}

// Gives the value of the first entry with that name. The "(unset)" marker keeps a property that
// was never set apart from one set to an empty string.
std::string propertyOf(const mq::KafkaProps& props, const std::string& name) {
  auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
  return it == props.end() ? "(unset)" : it->second;
}

TEST(KafkaSecurity, SettingsBecomeTheClientsProperties) {
  struct Case {
    const char* what;
    bool tls;
    const char* mechanism;
    const char* protocol;
  };
  const Case cases[] = {
      {"plain text", false, "", "(unset)"},
      {"TLS", true, "", "ssl"},
      {"SASL", false, "scram-sha-256", "sasl_plaintext"},
      {"SASL over TLS", true, "PLAIN", "sasl_ssl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mq::KafkaConfig cfg;
    cfg.Brokers = {"kafka:9093"};
    cfg.Tls.Enable = c.tls;
    // The CA file is given in the cases without TLS too: there `ssl.ca.location` must stay unset,
    // so a leftover path alone puts no TLS property into the settings.
    cfg.Tls.CAFile = "/etc/ravik/ca.pem";
    // User and password are filled in for every row. The "TLS" row has an empty mechanism and
    // still expects `ssl`, not `sasl_ssl`: the mechanism switches SASL on, credentials do not.
    cfg.Sasl = {c.mechanism, "user", "s3cret", ""};
    auto s = mq::buildKafkaSettings(cfg);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(propertyOf(s->common, "security.protocol"), c.protocol);
    EXPECT_EQ(propertyOf(s->common, "ssl.ca.location"), c.tls ? "/etc/ravik/ca.pem" : "(unset)");
    EXPECT_EQ(propertyOf(s->common, "ssl.endpoint.identification.algorithm"), c.tls ? "https" : "(unset)");
    // Mechanism names reach the client in upper case: `scram-sha-256` is expected as
    // `SCRAM-SHA-256`.
    if (*c.mechanism) {
      EXPECT_EQ(propertyOf(s->common, "sasl.mechanisms"), common::asciiUpper(c.mechanism));
      EXPECT_EQ(propertyOf(s->common, "sasl.password"), "s3cret");
    }
  }
}

TEST(KafkaSecurity, SettingsThatCannotWorkAreRefused) {
  // Declared before the authority that works in its path, so it is destroyed after it.
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  const auto encrypted = ca.issue("ravik", {}, "a-pass-phrase");
  struct Case {
    const char* what;
    mq::KafkaConfig cfg;
    const char* failure;
  };
  // A configuration with just a broker; each case breaks one thing in it, so a refusal can be
  // traced to that change.
  auto base = [] {
    mq::KafkaConfig c;
    c.Brokers = {"kafka:9093"};
    return c;
  };
  std::vector<Case> cases;
  // `change` is `auto` because every lambda passed in has its own type. It runs at once on a fresh
  // copy, so no case sees another's changes.
  auto add = [&](const char* what, auto change, const char* failure) {
    mq::KafkaConfig c = base();
    change(c);
    cases.push_back({what, c, failure});
  };
  add("serverName", [](auto& c) { c.Tls = {true, "", "", "", "broker.example", false}; }, "mq.kafka.tls.serverName");
  add("encrypted key", [&](auto& c) { c.Tls = {true, "", encrypted.certFile, encrypted.keyFile, "", false}; },
      "is encrypted");
  add("unknown mechanism", [](auto& c) { c.Sasl.Mechanism = "GSSAPI"; },
      "mq.kafka.sasl.mechanism: GSSAPI is not one of PLAIN, SCRAM-SHA-256, SCRAM-SHA-512");
  // Each name is used three times: as the trace label, as the property passed in, and as the text
  // the error must contain, so the refusal has to name the offending property.
  for (const char* owned : {"bootstrap.servers", "group.id", "client.id", "security.protocol", "ssl.ca.location",
                            "sasl.username", "enable.idempotence", "enable.auto.commit"}) {
    // `linger.ms` stands first, so the check has to look past an acceptable entry to find the
    // refused one.
    add(owned, [owned](auto& c) { c.Properties = {{"linger.ms", "5"}, {owned, "x"}}; }, owned);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = mq::buildKafkaSettings(c.cfg);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.failure), std::string::npos) << s.error().text();
  }
}

TEST(KafkaSecurity, SaslAndTlsReachTheClient) {
  MockCluster cluster;
  struct Case {
    const char* what;
    bool tls;
    const char* mechanism;
    const char* clientError;
  };
  const Case cases[] = {
      {"SASL PLAIN", false, "PLAIN", "SASL Handshake not supported by broker"},
      {"SASL SCRAM-SHA-512", false, "SCRAM-SHA-512", "SASL Handshake not supported by broker"},
      {"TLS", true, "", "SSL handshake failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = configFor(cluster);
    cfg.Tls.Enable = c.tls;
    cfg.Sasl = {c.mechanism, "ravik", "s3cret-sasl", ""};
    // Creation itself must fail with the handshake error, so the client has to have tried the
    // broker before this returns.
    auto r = mq::NewKafkaClient(cfg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("创建kafka客户端错误:")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.clientError), std::string::npos) << r.error().text();
    // The text searched for is just the beginning of the password, so a cut-off password in the
    // error would be noticed too.
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  }
}

TEST(KafkaSecurity, PropertiesArePassedThroughByTheirOwnNames) {
  MockCluster cluster;
  cluster.createTopic("data", 1);
  auto cfg = configFor(cluster);
  cfg.Properties = {{"linger.ms", "5"}, {"compression.codec", "lz4"}};
  auto ok = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(ok) << ok.error().text();
  // Publishing shows that the client works with the extra properties, beyond merely accepting them
  // at creation.
  EXPECT_TRUE(ok->mq->Publish({}, {"data", "P"}, "{}"));
  ok->cleanUp();

  // The client judges the values itself.
  for (const auto& [name, value, failure] :
       {std::tuple{"statistics.interval.ms", "soon", "Invalid value for configuration property \"statistics.interval.ms\""},
        std::tuple{"no.such.property", "1", "No such configuration property: \"no.such.property\""}}) {
    SCOPED_TRACE(name);
    // Replaces the whole list, so the accepted properties from above are gone and the error can
    // only concern this pair.
    cfg.Properties = {{name, value}};
    auto r = mq::NewKafkaClient(cfg);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(failure), std::string::npos) << r.error().text();
  }
}

}  // namespace kafka_security
