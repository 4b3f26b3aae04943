// The built ravik with its links secured: the driver manager (the stand-in)
// over mutual TLS, the console and /metrics over HTTPS behind a token read
// from a file, the log at debug level. Certificates are made with openssl in
// the test's folder; the broker is a plain private mosquitto. What is checked
// is what leaves the process: answers, points, pages, cookies, its output.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "certificates.h"
#include "driver_rig.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::waitFor;

namespace e2e_secure {

// The same number is written out inside kStart, so a change here must be made there too.
const std::string kPhone = "13800000001";
const std::string kStart = R"({"id":"drv","tables":[{"id":"t1","device":{"settings":{"interval":1}},
  "devices":[{"id":"d1","device":{"settings":{"phone":"13800000001","unit":1},
    "tags":[{"id":"volts","dataType":"Int16BE","area":3,"offset":0}]}}]}]})";
// Register 0 holds the 230 that the volts tag reads. Register 1 starts at 0, so a 7 found there
// later must come from the write command.
const std::string kRegisters = R"({"1":{"holding":{"0":[230,0]}}})";

// Secrets, each spelled so that no other text of the process contains it.
const std::string kTokenInFile = "tok-FROM-file-5b1e";
// Goes in the configuration next to the token file and has to lose: a request bearing it is
// expected to get 401.
const std::string kTokenInConfig = "tok-IN-config-93ac";
const std::string kMqttPassword = "mqtt-PW-in-config-77d2";

// Member order matters. The folder must exist before the authority writes into it, and the
// authority before it issues certificates. Destruction runs in reverse, so the rig is gone before
// the folder with its certificate files.
struct Environment {
  testsupport::TempDir pki;
  testsupport::CertificateAuthority ca{pki.path()};
  testsupport::IssuedCertificate manager = ca.loopbackServer();
  testsupport::IssuedCertificate driverCert = ca.client("driver-d1");
  std::unique_ptr<testsupport::DriverRig> rig;
  // Declared after rig, yet already set when the constructor body builds the rig, because default
  // member initializers run before the body.
  int consolePort = testsupport::freePort();
  std::shared_ptr<unitsim::Unit> unit;

  Environment() {
    // The file ends in a newline while the tests send the token without one, so they also rely on
    // the line end not counting as part of the token.
    pki.write("token", kTokenInFile + "\n");
    testsupport::DriverRigOptions o;
    o.startDocument = kStart;
    o.manager.certPem = testsupport::readFile(manager.certFile);
    o.manager.keyPem = testsupport::readFile(manager.keyFile);
    o.manager.clientCaPem = testsupport::readFile(ca.caFile());
    o.config.logLevel = 5;
    o.config.trace = false;
    // The indentation is part of the YAML: tls sits two spaces deep and its keys four, and a shift
    // would attach them to another parent.
    o.config.grpcExtra = "  tls:\n    enable: true\n    caFile: " + ca.caFile() +
                         "\n    certFile: " + driverCert.certFile + "\n    keyFile: " + driverCert.keyFile + "\n";
    o.config.mqExtra = "  mqtt:\n    password: " + kMqttPassword + "\n";
    o.config.metricsPort = consolePort;
    o.config.metricsToken = kTokenInConfig;
    o.config.metricsExtra = "  tokenFile: " + pki.file("token") + "\n  tls:\n    certFile: " + manager.certFile +
                            "\n    keyFile: " + manager.keyFile + "\n";
    rig = std::make_unique<testsupport::DriverRig>(o);
  }

  // Every secret the process was given, the client key's body included.
  std::vector<std::string> secrets() const {
    std::vector<std::string> out{kTokenInFile, kTokenInConfig, kMqttPassword};
    const std::string key = testsupport::readFile(driverCert.keyFile);
    // Skips the PEM BEGIN line, which is not secret. The 40 characters taken next fit inside the
    // first 64-character base64 line, so the text searched for has no line break in it.
    const size_t body = key.find('\n') + 1;
    out.push_back(key.substr(body, 40));
    return out;
  }

  // With verification on, a bad certificate gives an empty result instead of a status, which is
  // why callers assert the result before they read it.
  std::unique_ptr<httplib::SSLClient> https() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", consolePort);
    c->set_ca_cert_path(ca.caFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(std::chrono::seconds(20));
    return c;
  }
};

// Set between SetUpTestSuite and TearDownTestSuite and null otherwise, so leaked() can be used in
// SecureLinks tests but not in UntrustedManager.
Environment* env = nullptr;

// Returns the first secret found and where, or an empty string. Comparing the result with ""
// therefore makes a failure name the secret.
std::string leaked(const std::string& text, const std::string& where) {
  for (const auto& s : env->secrets())
    if (text.find(s) != std::string::npos) return s + " in " + where;
  return {};
}

// One process serves the whole suite. The tests run in the order written, and the one that sends
// SIGTERM has to stay last because the others need ravik running.
class SecureLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new Environment();
    ASSERT_TRUE(env->rig->launch());
    env->unit = env->rig->startUnit(kPhone, kRegisters);
  }
  static void TearDownTestSuite() {
    env->rig->stopUnits();
    delete env;
    env = nullptr;
  }
};

TEST_F(SecureLinks, TheManagerOverMutualTlsGetsTheStartAnswered) {
  EXPECT_EQ(env->rig->firstStartAnswer(), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(env->rig->manager().waitOpenStreams(7, 10s));
  // The stand-in asked for and checked the driver's certificate.
  EXPECT_EQ(env->rig->manager().peerIdentity("StartStream"), "driver-d1");
}

TEST_F(SecureLinks, PointsArePublishedAndACommandIsCarriedOutAndAnswered) {
  const std::string topic = "data/default/t1/d1";
  // The lambda captures nothing, so it spells out the topic again instead of using the local; keep
  // the two equal.
  ASSERT_TRUE(waitFor([] { return !env->rig->payloads("data/default/t1/d1").empty(); }, 30s)) << env->rig->out();
  EXPECT_NE(env->rig->payloads(topic).back().find("\"volts\":230"), std::string::npos);

  auto answer = env->rig->runCommand(
      "run-1", "t1", "d1",
      R"({"id":"c1","name":"write","ops":[{"area":"register","dataType":"Int16BE","offset":1,"Value":7}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->message)["code"], 200) << answer->message;
  // Looks at the simulated unit itself, so an answer of 200 without a real write would still fail.
  EXPECT_EQ(env->unit->registers().station(1).holding.at(1), 7);
}

TEST_F(SecureLinks, TheConsoleAndMetricsServeHttpsBehindTheTokenFromTheFile) {
  auto client = env->https();
  auto& c = *client;
  auto refused = c.Get("/metrics");
  ASSERT_TRUE(refused) << httplib::to_string(refused.error());
  EXPECT_EQ(refused->status, 401);
  // The file won over the configuration's token.
  auto old = c.Get("/metrics", {{"Authorization", "Bearer " + kTokenInConfig}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  auto scrape = c.Get("/metrics", {{"Authorization", "Bearer " + kTokenInFile}});
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("ravik_session_streams_open"), std::string::npos);

  auto login = c.Post("/login", "token=" + kTokenInFile, "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  // The client does not follow redirects by default, so the 303 and its Set-Cookie header are seen
  // here directly.
  EXPECT_EQ(login->status, 303);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_EQ(leaked(cookie, "the cookie"), "");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  // Cuts the attributes off: "name=value; Secure" is sent back as "name=value", the form a Cookie
  // header takes.
  auto fleet = c.Get("/console/fleet", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(fleet);
  EXPECT_EQ(fleet->status, 200);
  EXPECT_EQ(json::parse(fleet->body)["open"], false);
  // The cookie's value is a session, not the token: a second login gets another.
  auto again = c.Post("/login", "token=" + kTokenInFile, "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_NE(again->get_header_value("Set-Cookie"), cookie);
}

TEST_F(SecureLinks, NoSecretLeavesThroughPagesMetricsOrOutput) {
  auto client = env->https();
  auto& c = *client;
  auto login = c.Post("/login", "token=" + kTokenInFile, "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  const std::string cookie = login->get_header_value("Set-Cookie");
  const httplib::Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  // The unit is on the pages once it is registered.
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = c.Get("/console/units", session);
        return r && r->status == 200 && r->body.find(kPhone) != std::string::npos;
      },
      30s));
  // These requests carry just the session cookie, so /metrics must accept a login session as well
  // as a bearer token.
  for (const std::string& path : std::vector<std::string>{
           "/", "/login", "/units/" + kPhone, "/console/fleet", "/console/units", "/console/unit?phone=" + kPhone,
           "/console/frames?phone=" + kPhone + "&after=0", "/units", "/metrics"}) {
    auto r = c.Get(path, session);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(leaked(r->body, path), "");
    for (const auto& [name, value] : r->headers) EXPECT_EQ(leaked(value, path + " " + name), "");
  }

  // The process is ended before its output is read, so lines written during shutdown are searched
  // too.
  env->rig->ravik().signal(SIGTERM);
  // Zero means ravik handled the signal and left by itself; a process killed by SIGTERM would be
  // reported as 128 + 15 = 143.
  EXPECT_EQ(env->rig->ravik().wait(15s), 0);
  const std::string out = env->rig->ravik().stdoutText();
  const std::string err = env->rig->ravik().stderrText();
  // The log was at debug level: the configuration dump and the warning that
  // the token's file won are there, without the secrets.
  EXPECT_NE(out.find("\"msg\":\"配置: {ServiceID:s1"), std::string::npos) << out;
  EXPECT_NE(out.find("metrics.tokenFile"), std::string::npos) << out;
  EXPECT_NE(out.find("Tls:{Enable:true"), std::string::npos) << out;
  EXPECT_EQ(leaked(out, "standard output"), "");
  EXPECT_EQ(leaked(err, "standard error"), "");
}

// A manager the driver cannot trust: the process keeps running, and every
// health-check attempt logs the handshake's reason; the same wrong-name
// certificate with serverName set gets the start answered.
TEST(UntrustedManager, IsRetriedWithItsReasonLoggedAndServerNameLetsTheRightNameConnect) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  testsupport::CertificateAuthority stranger(dir.path(), "stranger-ca");
  const auto loopback = ca.loopbackServer();
  const auto elsewhere = ca.issue("manager.example", {"DNS:manager.example"});
  testsupport::Mosquitto broker;
  struct Case {
    const char* what;
    testsupport::IssuedCertificate served;
    std::string caFile;
    std::string serverName;
    const char* reason;  // empty: it connects
  };
  // The second and last cases differ in serverName alone, which pins the refusal on the name check
  // and not on the signature.
  const Case cases[] = {
      {"a CA that did not sign the manager's certificate", loopback, stranger.caFile(), "",
       "certificate verify failed"},
      {"a certificate for another name", elsewhere, ca.caFile(), "", "Peer name 127.0.0.1 is not in peer certificate"},
      {"no CA file: the system's store, which does not know the test's CA", loopback, "", "",
       "certificate verify failed"},
      {"the same certificate with serverName", elsewhere, ca.caFile(), "manager.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    managersim::ManagerSim::Options m;
    m.startDocument = kStart;
    // No client CA is set here, unlike in Environment, and the driver is given no certificate:
    // these cases are about the driver's check of the manager.
    m.certPem = testsupport::readFile(c.served.certFile);
    m.keyPem = testsupport::readFile(c.served.keyFile);
    managersim::ManagerSim manager(m);
    ASSERT_TRUE(manager.start());
    testsupport::TempDir run;
    testsupport::RavikConfig config;
    config.managerPort = manager.port();
    config.brokerPort = broker.port();
    config.unitPort = testsupport::freePort();
    // The text ends inside the tls block, so the optional caFile and serverName lines appended
    // next must keep their four spaces.
    config.grpcExtra = "  health:\n    requestTime: 1s\n  tls:\n    enable: true\n";
    if (!c.caFile.empty()) config.grpcExtra += "    caFile: " + c.caFile + "\n";
    if (!c.serverName.empty()) config.grpcExtra += "    serverName: " + c.serverName + "\n";
    run.write("config.yaml", config.yaml());
    testsupport::Process::Options launch;
    launch.argv = {RAVIK_BINARY_DIR "/src/cmd/ravik/ravik", "--config", run.path()};
    testsupport::Process ravik(launch);
    // The reason is an empty string, not null, in the case that connects, so its first character
    // is tested.
    if (!*c.reason) {
      auto started = manager.waitAnswer("StartStream", "start-1", 20s);
      ASSERT_TRUE(started) << ravik.stdoutText();
      EXPECT_EQ(started->message, R"({"code":200,"error":"","result":null})");
      continue;
    }
    // Two connections' worth of attempts (4 each, 200 ms apart), each with the reason.
    auto attempts = [&] {
      // Counts the failed health checks logged so far, but returns 0 as soon as one lacks the
      // expected reason. One complete line with another reason thus keeps the wait below from
      // succeeding.
      size_t n = 0;
      const std::string out = ravik.stdoutText();
      for (size_t at = out.find("健康检查: 健康检查第"); at != std::string::npos;
           at = out.find("健康检查: 健康检查第", at + 1)) {
        // On an unfinished last line end is npos and substr stops at the end of the text. If the
        // reason is not written yet the count is 0, and the next poll looks again.
        const size_t end = out.find('\n', at);
        if (out.substr(at, end - at).find(c.reason) == std::string::npos) return size_t{0};
        ++n;
      }
      return n;
    };
    // Six is more than the four attempts of one connection, so the driver must have gone on to a
    // second one.
    EXPECT_TRUE(waitFor([&] { return attempts() >= 6; }, 20s)) << ravik.stdoutText();
    EXPECT_TRUE(ravik.running());
    // The refusal has to come before any start stream is opened, so no start document can have
    // been delivered over the rejected link.
    EXPECT_EQ(manager.openings("StartStream"), 0);
    ravik.signal(SIGTERM);
    EXPECT_EQ(ravik.wait(15s), 0);
  }
}

}  // namespace e2e_secure
