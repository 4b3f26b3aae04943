// The MQTT connector over TLS against a real mosquitto with a TLS listener,
// whose CA and certificates the test makes with openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "logger/logger.h"

#include "certificates.h"
#include "message_collector.h"
#include "mosquitto.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"

namespace mqtt_tls {

using namespace std::chrono_literals;

const common::Context ctx;

// Members are built in declaration order, and the order matters: `ca` writes under `dir.path()`,
// then `server` and `client` are issued by `ca`. GoogleTest makes a new fixture for each test, so
// no certificate or received message carries over from one to the next.
class MqttTlsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca{dir.path()};
  testsupport::IssuedCertificate server = ca.loopbackServer();
  testsupport::IssuedCertificate client = ca.client();
  testsupport::MessageCollector inbox;

  // Returns a fresh copy with TLS on and the fixture's CA as trust anchor; the client certificate,
  // ServerName and InsecureSkipVerify keep their defaults. Tests change one or two fields of that
  // copy, so a failure can be put down to those fields.
  mq::TlsConfig trusting() const {
    mq::TlsConfig t;
    t.Enable = true;
    t.CAFile = ca.caFile();
    return t;
  }
  // The CA file is the fixture's whoever issued `cert`. Users and requireCertificate stay at their
  // defaults unless a test sets them on the returned options.
  testsupport::Mosquitto::Options listener(const testsupport::IssuedCertificate& cert) const {
    testsupport::Mosquitto::Options o;
    o.certFile = cert.certFile;
    o.keyFile = cert.keyFile;
    o.caFile = ca.caFile();
    return o;
  }
  // Hands back the Result unasserted, since half of the callers expect a refusal. `host` can be
  // varied because it is also the name the broker's certificate is checked against when no
  // ServerName is set; the empty default user and password make an anonymous login.
  static common::Result<mq::Connector> connect(const testsupport::Mosquitto& broker, const mq::TlsConfig& tls,
                                               const std::string& user = "", const std::string& password = "",
                                               const std::string& host = "127.0.0.1") {
    mq::MQTTOptions o;
    o.tls = tls;
    return mq::NewMQTTClient(host, broker.port(), user, password, 60, 20, 4, o);
  }
  // A message published through the connector comes back on its own
  // subscription. The inbox outlives every connector of the test.
  void carriesMessages(mq::Connector& c) {
    // Subscribing comes first because a broker passes an ordinary message on to existing
    // subscriptions only. The path parts are joined with slashes, so the filter is "tls/+", whose
    // one-level wildcard matches "tls/p".
    ASSERT_TRUE(c.mq->Consume(ctx, {"tls", "+"}, -1, inbox.handler()));
    ASSERT_TRUE(c.mq->Publish(ctx, {"tls", "p"}, "{\"v\":1}"));
    auto got = inbox.next(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "tls/p");
    EXPECT_EQ(got->payload, "{\"v\":1}");
    c.cleanUp();
  }
};

TEST_F(MqttTlsTest, ServerCertificateTrustedThroughTheCaFile) {
  testsupport::Mosquitto broker(listener(server));
  // OpenSSL compares an address with the certificate's IP entries and a name with its DNS entries,
  // so the two hosts take different matching paths against the same certificate.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = connect(broker, trusting(), "", "", host);
    ASSERT_TRUE(c) << c.error().text();
    carriesMessages(*c);
  }
}

TEST_F(MqttTlsTest, ClientCertificateAndPasswordWithAnonymousRefused) {
  auto o = listener(server);
  o.requireCertificate = true;
  o.users = {{"ravik", "s3cret-pass"}};
  testsupport::Mosquitto broker(o);

  // This one config serves the accepted login, the wrong password and the anonymous attempt, which
  // leaves the credentials as the sole difference between them.
  mq::TlsConfig withCert = trusting();
  withCert.CertFile = client.certFile;
  withCert.KeyFile = client.keyFile;
  auto c = connect(broker, withCert, "ravik", "s3cret-pass");
  ASSERT_TRUE(c) << c.error().text();
  carriesMessages(*c);

  // Each of the three guards refuses on its own, with the library's reason.
  struct Case {
    const char* what;
    mq::TlsConfig tls;
    std::string password;
    const char* reason;  // nullptr: any
  };
  const Case refused[] = {
      // Under TLS 1.3 the broker refuses a missing certificate after the
      // client has finished its handshake: the client sees the alert or a
      // broken connection, as the timing falls.
      {"no client certificate", trusting(), "s3cret-pass", nullptr},
      {"wrong password", withCert, "wrong-pass", "not authorised"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto f = connect(broker, r.tls, "ravik", r.password);
    ASSERT_FALSE(f);
    if (r.reason) {
      EXPECT_NE(f.error().text().find(r.reason), std::string::npos) << f.error().text();
    }
    // The error has to say which broker was tried, yet the password handed to connect must not
    // show up in it.
    EXPECT_NE(f.error().text().find("ssl://127.0.0.1:"), std::string::npos) << f.error().text();
    EXPECT_EQ(f.error().text().find("s3cret"), std::string::npos) << f.error().text();
  }
  // The client certificate is valid here, so the TLS handshake is passed and the refusal comes
  // from the MQTT login, made without user or password.
  auto anonymous = connect(broker, withCert);
  ASSERT_FALSE(anonymous);
  EXPECT_NE(anonymous.error().text().find("not authorised"), std::string::npos) << anonymous.error().text();
}

// The broker's certificate is checked against the CA and the name; a
// refused one ends the connect with OpenSSL's reason.
TEST_F(MqttTlsTest, CertificateRefusedForItsIssuerOrItsName) {
  testsupport::TempDir otherDir;
  testsupport::CertificateAuthority otherCa(otherDir.path(), "other-ca");
  // Issued by the trusted CA, so the chain verifies and a refusal can come from the name check
  // alone.
  const auto wrongName = ca.issue("broker.example", {"DNS:broker.example"});

  struct Case {
    const char* what;
    testsupport::IssuedCertificate cert;
    std::string caFile;
    std::string serverName;
    bool insecure;
    std::string host;
    const char* failure;  // nullptr: connects
  };
  const Case cases[] = {
      // mosquitto sends its CA along: OpenSSL finds that one untrusted.
      {"another CA", server, otherCa.caFile(), "", false, "127.0.0.1",
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"wrong address", wrongName, ca.caFile(), "", false, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {"wrong host name", wrongName, ca.caFile(), "", false, "localhost", "certificate verify failed: hostname mismatch"},
      {"serverName names the certificate's name", wrongName, ca.caFile(), "broker.example", false, "127.0.0.1", nullptr},
      {"serverName wrong too", server, ca.caFile(), "broker.example", false, "127.0.0.1",
       "certificate verify failed: hostname mismatch"},
      {"insecureSkipVerify accepts another CA", server, otherCa.caFile(), "", true, "127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A broker is started for each row because the certificate is part of its options; it ends
    // with the iteration.
    testsupport::Mosquitto broker(listener(c.cert));
    mq::TlsConfig t = trusting();
    t.CAFile = c.caFile;
    t.ServerName = c.serverName;
    t.InsecureSkipVerify = c.insecure;
    auto r = connect(broker, t, "", "", c.host);
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().text();
      carriesMessages(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.failure), std::string::npos) << r.error().text();
    }
  }
}

TEST_F(MqttTlsTest, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  // The broker runs with a certificate that `trusting()` accepts, so each refusal below stems from
  // the client's own settings.
  testsupport::Mosquitto broker(listener(server));
  const auto encrypted = ca.issue("ravik-encrypted", {}, "a-pass-phrase");
  struct Case {
    const char* what;
    std::string caFile, certFile, keyFile;
    const char* failure;
  };
  // Empty certFile and keyFile together mean no client certificate, as in the CA row; one without
  // the other is an error. The last row pairs two sound files that don't belong together, which
  // shows when the key is compared with the certificate's public key.
  const Case cases[] = {
      {"encrypted key", ca.caFile(), encrypted.certFile, encrypted.keyFile, "is encrypted"},
      {"missing CA file", dir.file("absent.crt"), "", "", "cannot load the CA file"},
      {"certificate without key", ca.caFile(), client.certFile, "", "needs both certFile and keyFile"},
      {"key of another certificate", ca.caFile(), client.certFile, server.keyFile, "key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mq::TlsConfig t = trusting();
    t.CAFile = c.caFile;
    t.CertFile = c.certFile;
    t.KeyFile = c.keyFile;
    auto r = connect(broker, t);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.failure), std::string::npos) << r.error().text();
  }
}

// A certificate refused at a reconnect is logged with its reason and the
// connector keeps trying; once the broker shows a good one again, it is
// connected again.
TEST_F(MqttTlsTest, RefusedCertificateAtAReconnectIsLoggedAndRetried) {
  namespace fs = std::filesystem;
  testsupport::TempDir served;
  const std::string cert = served.file("server.crt"), key = served.file("server.key");
  // The broker is configured with two fixed paths, and a new certificate is put in place by
  // replacing the files' contents. Without overwrite_existing, copy_file would fail from the
  // second call on, as the targets exist by then.
  auto serve = [&](const testsupport::IssuedCertificate& from) {
    fs::copy_file(from.certFile, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(from.keyFile, key, fs::copy_options::overwrite_existing);
  };
  serve(server);
  testsupport::Mosquitto broker(listener({cert, key}));

  const std::string logPath = served.file("process.log");
  // A failed reconnect happens in the background and returns to no caller, so the test reads it
  // from the log. The logger is pointed at the file before the connector exists.
  logger::Config lc;
  lc.Output = "file";
  lc.OutputFile = logPath;
  logger::InitLogger(lc);

  {
    // The connector's threads are gone before the log is set back.
    mq::MQTTOptions o;
    o.tls = trusting();
    o.reconnectMaxSeconds = 1;
    auto c = mq::NewMQTTClient("127.0.0.1", broker.port(), "", "", 60, 20, 4, o);
    ASSERT_TRUE(c) << c.error().text();
    // Subscribed once for the whole test: "again" arriving at the end, after two broker restarts,
    // shows that the subscription is in force after a reconnect too.
    ASSERT_TRUE(c->mq->Consume(ctx, {"tls", "+"}, -1, inbox.handler()));

    testsupport::TempDir otherDir;
    testsupport::CertificateAuthority otherCa(otherDir.path(), "other-ca");
    // The files are swapped while the broker is down, so it comes up with the new pair on the same
    // paths.
    broker.stop();
    serve(otherCa.loopbackServer());
    broker.start();
    // Must match the connector's log wording exactly, up to the point where OpenSSL's detailed
    // reason begins.
    const std::string refused = "MQTT 重连失败: A TLS error occurred.: certificate verify failed";
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readFile(logPath).find(refused) != std::string::npos; }, 15s))
        << testsupport::readFile(logPath);
    // While disconnected, Publish has to report failure and not keep the message for later: the
    // first payload received below must be "again", not "refused".
    EXPECT_FALSE(c->mq->Publish(ctx, {"tls", "p"}, "refused"));

    broker.stop();
    serve(server);
    broker.start();
    // Each poll is a real publish, repeated every 200 ms until one succeeds; the earlier attempts
    // fail while the connector is still between reconnects.
    EXPECT_TRUE(testsupport::waitFor([&] { return c->mq->Publish(ctx, {"tls", "p"}, "again").has_value(); }, 15s, 200ms));
    auto got = inbox.next(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "again");
    c->cleanUp();
  }
  logger::InitLogger(logger::Config{});
}

}  // namespace mqtt_tls
