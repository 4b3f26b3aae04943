// The session over TLS against the stand-in serving TLS: real handshakes
// with certificates made by openssl in the test's folder.

#include <csignal>

#include "certificates.h"
#include "fixture.h"

namespace sessiontest {
namespace {

// A CA, the stand-in's certificates (one for loopback, one for another
// name) and the driver's client certificate, made once for these tests.
struct Pki {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca{dir.path()};
  testsupport::CertificateAuthority stranger{dir.path(), "stranger-ca"};
  testsupport::IssuedCertificate loopback = ca.loopbackServer();
  testsupport::IssuedCertificate elsewhere = ca.issue("manager.example", {"DNS:manager.example"});
  testsupport::IssuedCertificate client = ca.client("driver-d1");

  static const Pki& get() {
    static const Pki pki;
    return pki;
  }
  static std::string pem(const std::string& file) { return testsupport::readFile(file); }
};

managersim::ManagerSim::Options tlsManager(const testsupport::IssuedCertificate& cert, bool requireClient = false) {
  managersim::ManagerSim::Options o;
  o.certPem = Pki::pem(cert.certFile);
  o.keyPem = Pki::pem(cert.keyFile);
  if (requireClient) o.clientCaPem = Pki::pem(Pki::get().ca.caFile());
  return o;
}

driver::GrpcTlsConfig tlsClient(const std::string& caFile, bool withCertificate = false) {
  driver::GrpcTlsConfig t;
  t.Enable = true;
  t.CaPem = Pki::pem(caFile);
  if (withCertificate) {
    t.CertPem = Pki::pem(Pki::get().client.certFile);
    t.KeyPem = Pki::pem(Pki::get().client.keyFile);
  }
  return t;
}

TEST_F(SessionTest, MutualTlsOpensTheStreamsAndCarriesACommand) {
  const Pki& pki = Pki::get();
  startSim(tlsManager(pki.loopback, true));
  drv->onRun = [](const common::Context&, const entity::Command& c) -> common::Result<Value> {
    return Value("ran:" + c.Id);
  };
  startClient([&](driver::ManagerSession::Settings& s) { s.grpc.Tls = tlsClient(pki.ca.caFile(), true); });
  ASSERT_TRUE(sim->waitOpenStreams(7, 10s));
  EXPECT_EQ(sim->peerIdentity("RunStream"), "driver-d1");  // the stand-in checked the driver's certificate
  ASSERT_TRUE(sim->sendRun(runRequest("r1", "t1", "dev1", "{}")));
  EXPECT_EQ(answer("RunStream", "r1"), R"({"code":200,"error":"","result":"ran:dev1"})");
  EXPECT_TRUE(sim->waitHealthCalls(2, 5s));
  EXPECT_EQ(logs.errorRecords(), 0);
  // The connection line shows the TLS settings, never a key.
  auto lines = logs.records();
  bool shown = false;
  for (const auto& r : lines) {
    const std::string msg = r.value("msg", "");
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
    shown |= msg.starts_with("连接driver: 配置=") && msg.find("Tls:{Enable:true") != std::string::npos;
  }
  EXPECT_TRUE(shown);
}

// A manager the driver cannot trust: each health-check attempt is logged
// with the handshake's reason, the connection is given up and made again,
// and the session never ends by itself.
TEST_F(SessionTest, ATlsFailureIsLoggedWithItsReasonAtEachAttemptAndRetried) {
  const Pki& pki = Pki::get();
  struct Case {
    const char* what;
    managersim::ManagerSim::Options manager;
    driver::GrpcTlsConfig tls;
    const char* reason;
  };
  const Case cases[] = {
      {"a CA that did not sign the manager's certificate", tlsManager(pki.loopback), tlsClient(pki.stranger.caFile()),
       "certificate verify failed"},
      {"a certificate for another name", tlsManager(pki.elsewhere), tlsClient(pki.ca.caFile()),
       "Peer name 127.0.0.1 is not in peer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture caseLogs;
    startSim(c.manager);
    startClient([&](driver::ManagerSession::Settings& s) { s.grpc.Tls = c.tls; });
    // Two connections' worth of attempts: 4 failed attempts each, then anew.
    ASSERT_TRUE(caseLogs.waitFor("健康检查: 健康检查第 4 次错误", 2, 15s));
    EXPECT_GE(caseLogs.count("健康检查: 健康检查第 1 次错误"), 2);
    for (int k = 1; k <= 4; ++k)
      for (const auto& r : caseLogs.withMsg("健康检查: 健康检查第 " + std::to_string(k) + " 次错误"))
        EXPECT_NE(r.value("detail", "").find(c.reason), std::string::npos) << r.dump();
    EXPECT_EQ(sim->openings("RunStream"), 0);
    client->Stop();
    client.reset();
    sim->shutdown();
  }
}

TEST_F(SessionTest, ServerNameChecksAnotherNameThanTheHost) {
  const Pki& pki = Pki::get();
  startSim(tlsManager(pki.elsewhere));
  startClient([&](driver::ManagerSession::Settings& s) {
    s.grpc.Tls = tlsClient(pki.ca.caFile());
    s.grpc.Tls.ServerName = "manager.example";
  });
  ASSERT_TRUE(sim->waitOpenStreams(7, 10s));
  EXPECT_TRUE(sim->waitHealthCalls(2, 5s));
  EXPECT_EQ(logs.errorRecords(), 0);
}

TEST_F(SessionTest, AManagerThatRequiresAClientCertificateRefusesADriverWithout) {
  const Pki& pki = Pki::get();
  startSim(tlsManager(pki.loopback, true));
  startClient([&](driver::ManagerSession::Settings& s) { s.grpc.Tls = tlsClient(pki.ca.caFile()); });
  ASSERT_TRUE(logs.waitFor("健康检查: 健康检查第 2 次错误", 1, 10s));
  EXPECT_EQ(sim->openings("RunStream"), 0);
  EXPECT_EQ(sim->healthCalls(), 0);
}

// The program's TLS options, as a field installation would run it: the
// listening line says TLS, and each stream's line names the client
// certificate it required.
TEST_F(SessionTest, ManagerSimProgramServesTlsAndRequiresTheClientCertificate) {
  const Pki& pki = Pki::get();
  testsupport::Process::Options opts;
  opts.argv = {RAVIK_BINARY_DIR "/tools/manager-sim/ravik-manager-sim",
               "--listen",
               "127.0.0.1:0",
               "--tls-cert",
               pki.loopback.certFile,
               "--tls-key",
               pki.loopback.keyFile,
               "--tls-client-ca",
               pki.ca.caFile()};
  testsupport::Process program(opts);
  auto lines = [&] {
    std::vector<nlohmann::json> out;
    const std::string text = program.stdoutText();
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  };
  int port = 0;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        for (const auto& j : lines())
          if (j.value("event", "") == "listening" && j.value("tls", false)) port = j.value("port", 0);
        return port > 0;
      },
      5s))
      << program.stderrText();
  auto s = settingsFor(port);
  s.grpc.Tls = tlsClient(pki.ca.caFile(), true);
  client = std::make_unique<driver::ManagerSession>(app, drv, s);
  client->start();
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        int opened = 0;
        for (const auto& j : lines())
          opened += j.value("event", "") == "stream-open" && j.value("peer", "") == "driver-d1";
        return opened == 7;
      },
      10s))
      << program.stdoutText();
  client->Stop();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(5s), 0);
}

}  // namespace
}  // namespace sessiontest
