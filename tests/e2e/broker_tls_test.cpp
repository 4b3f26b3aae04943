// The built ravik process against a mosquitto that asks for TLS, a client
// certificate and a password (anonymous clients refused), with the CA and
// certificates made by the test. What is checked leaves the process: points
// and device-log lines on the broker, a command's answer and its write on
// the unit, the exit status and text of a refused start, and the absence of
// every secret from standard output, standard error and /metrics.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "certificates.h"
#include "driver_rig.h"
#include "probe.h"
#include "rabbitmq.h"

using testsupport::waitFor;
using namespace std::chrono_literals;

namespace e2e_broker_tls {

const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";
const std::string kPhone = "13800000001";
const std::string kStart = R"({"id":"drv","tables":[{"id":"t1","device":{"settings":{"interval":1},)"
                           R"("tags":[{"id":"h0","dataType":"Int16BE","area":3,"offset":0}]},)"
                           R"("devices":[{"id":"d1","device":{"settings":{"phone":"13800000001","unit":1}}}]}]})";
const std::string kRegisters = R"({"1":{"holding":{"0":[42,0,0,0]}}})";
// Writes 7 into holding register 1 of d1's station.
const std::string kWriteSeven =
    R"({"id":"c1","name":"write","ops":[{"area":"register","dataType":"Int16BE","offset":1,"Value":7}],"params":{}})";

// Every secret the configuration holds; none may leave the process.
const std::string kFilePassword = "s3cret-from-file";
const std::vector<std::string> kSecrets = {kFilePassword,     "s3cret-in-config", "s3cret-kafka-sasl",
                                           "s3cret-property", "s3cret-rabbit",    "s3cret-token"};

struct Environment {
  testsupport::TempDir certs;
  testsupport::CertificateAuthority ca{certs.path()};
  testsupport::IssuedCertificate server = ca.loopbackServer();
  testsupport::IssuedCertificate client = ca.client();
  std::unique_ptr<testsupport::DriverRig> rig;
  int metricsPort = testsupport::freePort();
};

Environment* env = nullptr;

class BrokerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Environment();
    env->certs.write("mqtt-password", kFilePassword + "\n");
    testsupport::DriverRigOptions o;
    o.startDocument = kStart;
    o.broker.certFile = env->server.certFile;
    o.broker.keyFile = env->server.keyFile;
    o.broker.caFile = env->ca.caFile();
    o.broker.requireCertificate = true;
    o.broker.users = {{"ravik", kFilePassword}};
    o.config.logLevel = 5;
    // The password is in the configuration too: the file wins, with a warning.
    o.config.mqttExtra = fmt::format(
        "    username: ravik\n    password: s3cret-in-config\n    passwordFile: {}\n"
        "    tls:\n      enable: true\n      caFile: {}\n      certFile: {}\n      keyFile: {}\n",
        env->certs.file("mqtt-password"), env->ca.caFile(), env->client.certFile, env->client.keyFile);
    o.config.mqExtra =
        "  rabbit:\n    password: s3cret-rabbit\n  kafka:\n    sasl:\n      mechanism: PLAIN\n"
        "      password: s3cret-kafka-sasl\n    properties:\n      sasl.oauthbearer.config: s3cret-property\n";
    o.config.metricsPort = env->metricsPort;
    o.config.metricsToken = "s3cret-token";
    env->rig = std::make_unique<testsupport::DriverRig>(o);
    ASSERT_TRUE(env->rig->launch());
    ASSERT_EQ(env->rig->firstStartAnswer(), R"({"code":200,"error":"","result":null})");
    env->rig->startUnit(kPhone, kRegisters);
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
};

TEST_F(BrokerTls, PointsDeviceLogLinesAndCommandsCrossTheGuardedBroker) {
  auto& rig = *env->rig;
  std::vector<std::string> points;
  ASSERT_TRUE(waitFor([&] { return !(points = rig.payloads("data/default/t1/d1")).empty(); }, 30s)) << rig.out();
  auto point = nlohmann::json::parse(points.back());
  EXPECT_EQ(point["fields"]["h0"], 42) << points.back();

  auto answer = rig.runCommand("run-1", "t1", "d1", kWriteSeven);
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->message)["code"], 200) << answer->message;
  EXPECT_EQ(rig.units().front()->registers().station(1).holding.at(1), 7);
  std::vector<std::string> lines;
  EXPECT_TRUE(waitFor(
      [&] {
        lines = rig.logMessages("logs/default/info/t1/d1");
        return !lines.empty() && lines.back() == "registerWriteMultipleRegisters写入指令成功:[0 1]";
      },
      10s))
      << (lines.empty() ? "no device-log line" : lines.back());
}

TEST_F(BrokerTls, NoSecretLeavesTheProcessAtDebugLevel) {
  auto& rig = *env->rig;
  // Long enough for polls, the command above and the debug records of both.
  ASSERT_TRUE(waitFor([&] { return rig.payloads("data/default/t1/d1").size() >= 2; }, 30s));
  httplib::Client cli("127.0.0.1", env->metricsPort);
  auto metrics = cli.Get("/metrics", {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);

  const std::string out = rig.out();
  const std::string err = rig.ravik().stderrText();
  EXPECT_NE(out.find("配置: {ServiceID:s1"), std::string::npos) << "the configuration dump is there";
  EXPECT_NE(out.find("mq.mqtt.password 与 mq.mqtt.passwordFile 都已设置"), std::string::npos) << out;
  for (const auto& secret : kSecrets) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " on standard output";
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error";
    EXPECT_EQ(metrics->body.find(secret), std::string::npos) << secret << " on /metrics";
  }
}

// A broker certificate refused at the first connect ends the start with
// status 2 and the library's reason; the name the certificate carries,
// given as serverName, is accepted.
TEST(BrokerTlsStart, RefusedCertificateEndsTheStartAndServerNameAcceptsAnotherName) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  testsupport::CertificateAuthority otherCa(dir.path(), "other-ca");
  const auto named = ca.issue("broker.example", {"DNS:broker.example"});
  testsupport::Mosquitto::Options b;
  b.certFile = named.certFile;
  b.keyFile = named.keyFile;
  testsupport::Mosquitto broker(b);

  struct Case {
    const char* what;
    std::string host, caFile, serverName;
    bool insecure;
    const char* reason;  // nullptr: the start goes on
  };
  const Case cases[] = {
      {"unknown CA", "localhost", otherCa.caFile(), "", false, "certificate verify failed"},
      {"wrong host name", "localhost", ca.caFile(), "", false, "certificate verify failed: hostname mismatch"},
      {"serverName", "localhost", ca.caFile(), "broker.example", false, nullptr},
      {"insecureSkipVerify", "localhost", otherCa.caFile(), "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir run;
    run.write("config.yaml",
              fmt::format("serviceId: s1\ndriver:\n  id: d1\n  name: n1\ndriverGrpc:\n  host: 127.0.0.1\n  port: {}\n"
                          "mq:\n  mqtt:\n    host: {}\n    port: {}\n    tls:\n      enable: true\n"
                          "      caFile: {}\n      serverName: \"{}\"\n      insecureSkipVerify: {}\n",
                          testsupport::freePort(), c.host, broker.port(), c.caFile, c.serverName, c.insecure));
    testsupport::Process::Options o;
    o.argv = {kRavik, "--config", run.path()};
    testsupport::Process ravik(o);
    if (c.reason) {
      EXPECT_EQ(ravik.wait(20s), 2);
      const std::string err = ravik.stderrText();
      EXPECT_EQ(err.rfind("初始化消息队列错误,MQTT connect ssl://localhost:", 0), 0u) << err;
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    } else {
      EXPECT_TRUE(waitFor([&] { return ravik.stdoutText().find("MQTT 已连接") != std::string::npos; }, 20s))
          << ravik.stdoutText() << ravik.stderrText();
      EXPECT_TRUE(ravik.running());
      // Verification off is said at every start.
      EXPECT_EQ(ravik.stdoutText().find("mq.mqtt.tls.insecureSkipVerify: ") != std::string::npos, c.insecure)
          << ravik.stdoutText();
      ravik.signal(SIGTERM);
      EXPECT_EQ(ravik.wait(20s), 0);
    }
  }
}

// The built ravik against rabbitmq-server's TLS listener, with the CA the
// test made: points and device-log lines on the exchange, a command carried
// out and answered. The test reads the queues on the broker's plain listener.
TEST(RabbitTls, PointsDeviceLogLinesAndACommandOverTls) {
  testsupport::TempDir certs;
  testsupport::CertificateAuthority ca(certs.path());
  const auto server = ca.loopbackServer();
  testsupport::RabbitMQServer broker({.certFile = server.certFile, .keyFile = server.keyFile, .caFile = ca.caFile()});
  ASSERT_GT(broker.tlsPort(), 0);
  broker.addUser("ravik", "s3cret-rabbit");
  rabbittest::Probe probe(broker.host(), broker.port());
  probe.declareTopicExchange("ravik");
  probe.declareBoundQueue("points", "ravik", "data.#");
  probe.declareBoundQueue("lines", "ravik", "logs.#");

  testsupport::DriverRigOptions o;
  o.startDocument = kStart;
  o.subscribe = false;
  o.config.mqExtra = fmt::format(
      "  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: {}\n    username: ravik\n    password: s3cret-rabbit\n"
      "    exchange: ravik\n    tls:\n      enable: true\n      caFile: {}\n",
      broker.tlsPort(), ca.caFile());
  testsupport::DriverRig rig(o);
  ASSERT_TRUE(rig.launch());
  ASSERT_EQ(rig.firstStartAnswer(), R"({"code":200,"error":"","result":null})");
  rig.startUnit(kPhone, kRegisters);

  const auto point = probe.get("points", 30s);
  ASSERT_TRUE(point) << rig.out();
  EXPECT_EQ(nlohmann::json::parse(point->body)["fields"]["h0"], 42) << point->body;

  auto answer = rig.runCommand("run-1", "t1", "d1", kWriteSeven);
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(answer->message)["code"], 200) << answer->message;
  EXPECT_EQ(rig.units().front()->registers().station(1).holding.at(1), 7);
  // Among the success lines of the polls, the command's.
  bool written = false;
  for (const auto& line : probe.drain("lines", 1000, 5s)) {
    const auto body = nlohmann::json::parse(line.body, nullptr, false);
    if (body.is_object() && body.value("message", "") == "registerWriteMultipleRegisters写入指令成功:[0 1]") written = true;
  }
  EXPECT_TRUE(written) << "no device-log line of the command";
  // Every connection the driver opened is a TLS one.
  const auto connections = broker.ctl({"list_connections", "user", "ssl"});
  EXPECT_NE(connections.out.find("ravik\ttrue"), std::string::npos) << connections.out;
  EXPECT_EQ(connections.out.find("ravik\tfalse"), std::string::npos) << "a plain connection: " << connections.out;
}

}  // namespace e2e_broker_tls
