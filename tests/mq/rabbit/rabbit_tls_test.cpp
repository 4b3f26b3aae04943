// The AMQP connector over TLS against a real rabbitmq-server with a TLS
// listener (listeners.ssl.default), its CA and certificate made by the test.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "certificates.h"
#include "message_collector.h"
#include "mq/rabbit/rabbit.h"
#include "process.h"
#include "rabbitmq.h"

namespace rabbit_tls {

using namespace std::chrono_literals;
using testsupport::RabbitMQServer;

// Runs one broker with a TLS listener for the whole suite and checks the connector against it. The
// suite setup makes a CA, has it issue a loopback server certificate and starts the broker with
// both; each test then takes config(), which trusts that CA, and changes only what it is about.
// The static members are shared by all tests, so settings go into a copy of the config and not
// into the broker.
class RabbitTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      dir_ = std::make_unique<testsupport::TempDir>();
      ca_ = std::make_unique<testsupport::CertificateAuthority>(dir_->path());
      auto server = ca_->loopbackServer();
      RabbitMQServer::Options o;
      o.certFile = server.certFile;
      o.keyFile = server.keyFile;
      o.caFile = ca_->caFile();
      broker_ = std::make_unique<RabbitMQServer>(o);
    } catch (const std::exception& e) {
      // Kept as text because the exception ends with this handler; broker_ stays null, which SetUp
      // turns into a failure of each test.
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the broker goes before the CA and the directory its certificate
    // files came from.
    broker_.reset();
    ca_.reset();
    dir_.reset();
  }
  // A fatal failure here skips the test body, so config() and connectionsTls() may dereference
  // broker_ unchecked.
  void SetUp() override { ASSERT_TRUE(broker_) << startError_; }

  static mq::RabbitMQConfig config() {
    mq::RabbitMQConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->tlsPort();
    cfg.Username = RabbitMQServer::user();
    cfg.Password = RabbitMQServer::password();
    cfg.Exchange = "tls.ex";
    cfg.Queue = "tls.q";
    cfg.Tls.Enable = true;
    cfg.Tls.CAFile = ca_->caFile();
    return cfg;
  }
  // "true"/"false" for TLS of each client connection the broker holds.
  static std::vector<std::string> connectionsTls() {
    // The two flags keep banner and header out of the output, so each non-empty line stands for
    // one connection and the size of the result is a connection count.
    auto r = broker_->ctl({"list_connections", "ssl", "--quiet", "--no-table-headers"});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
  static inline std::unique_ptr<testsupport::CertificateAuthority> ca_;
  static inline std::unique_ptr<RabbitMQServer> broker_;
  static inline std::string startError_;
};

// The publisher's connection and the subscription's own both speak TLS.
TEST_F(RabbitTlsTest, PublishesAndSubscriptionsRunOverTls) {
  testsupport::MessageCollector inbox;  // outlives the connector that feeds it
  auto c = mq::NewRabbitClient(config());
  ASSERT_TRUE(c) << c.error().text();
  // Subscribing comes first: an exchange drops a message that no bound queue matches, and the wait
  // below would run out.
  ASSERT_TRUE(c->mq->Consume({}, {"data", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(c->mq->Publish({}, {"data", "P", "T", "D"}, "{\"v\":1}"));
  auto got = inbox.next(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->topic, "data.P.T.D");
  EXPECT_EQ(got->payload, "{\"v\":1}");

  std::vector<std::string> tls;
  // Each poll overwrites tls, so the loop below checks the same answer that satisfied the count.
  ASSERT_TRUE(testsupport::waitFor([&] { return (tls = connectionsTls()).size() >= 2; }, 10s)) << tls.size();
  for (const auto& t : tls) EXPECT_EQ(t, "true");
  c->cleanUp();
}

TEST_F(RabbitTlsTest, RefusedCertificateEndsTheCreationWithTheReason) {
  testsupport::TempDir otherDir;
  testsupport::CertificateAuthority otherCa(otherDir.path(), "other-ca");
  struct Case {
    const char* what;
    std::string caFile;
    std::string serverName;
    bool insecure;
    const char* failure;  // nullptr: connects
  };
  // Rows one and four use the same foreign CA and differ in the insecure flag, so the success of
  // the last shows that verification was skipped. Rows two and three both trust the right CA and
  // differ only in the expected name.
  const Case cases[] = {
      {"another CA", otherCa.caFile(), "", false, "certificate verify failed"},
      {"wrong name", ca_->caFile(), "broker.example", false, "certificate verify failed: hostname mismatch"},
      {"the certificate's own name", ca_->caFile(), "localhost", false, nullptr},
      {"insecureSkipVerify", otherCa.caFile(), "", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    cfg.Tls.CAFile = c.caFile;
    cfg.Tls.ServerName = c.serverName;
    cfg.Tls.InsecureSkipVerify = c.insecure;
    auto r = mq::NewRabbitClient(cfg);
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_TRUE(r->mq->Publish({}, {"data", "x"}, "{}"));
      r->cleanUp();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.failure), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().text().find(RabbitMQServer::password()), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace rabbit_tls
