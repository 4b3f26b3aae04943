// The TLS client context on its own, against `openssl s_server`: what a
// connection made from it checks and announces.
#include "mq/tls/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "certificates.h"
#include "process.h"

namespace mq_tls {

using namespace std::chrono_literals;

// One handshake from a context made for `host`, the way the connectors'
// libraries make theirs: a connection to 127.0.0.1 announcing `host`.
std::string handshake(int port, const mq::TlsConfig& cfg, const std::string& host) {
  mq::tls::FailureNote note;
  auto ctx = mq::tls::newClientContext(cfg, host, &note);
  if (!ctx) return ctx.error().text();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  SSL* ssl = SSL_new(ctx->get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  const bool ok = SSL_connect(ssl) == 1;
  std::string out = ok ? "ok" : "refused: " + note.take();
  SSL_free(ssl);
  ::close(fd);
  return out;
}

// The server answers the name broker.example with that name's certificate
// and any other with a certificate for localhost: the certificate the
// client gets shows the name it announced.
TEST(TlsContext, ServerNameIsCheckedAndAnnounced) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  const auto loopback = ca.loopbackServer();
  const auto named = ca.issue("broker.example", {"DNS:broker.example"});
  const int port = testsupport::freePort();
  testsupport::Process::Options o;
  o.argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
            loopback.certFile, "-key", loopback.keyFile, "-servername", "broker.example", "-cert2", named.certFile,
            "-key2", named.keyFile};
  testsupport::Process server(o);
  ASSERT_TRUE(testsupport::waitForPort(port, 10s)) << server.stderrText();

  struct Case {
    const char* what;
    std::string host, serverName;
    const char* outcome;
  };
  const Case cases[] = {
      {"the host's own certificate", "localhost", "", "ok"},
      {"serverName announced and checked", "127.0.0.1", "broker.example", "ok"},
      {"serverName checked against the host's certificate", "localhost", "localhost.example",
       "refused: certificate verify failed: hostname mismatch"},
      {"an address checked against a name's certificate", "127.0.0.1", "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mq::TlsConfig t;
    t.Enable = true;
    t.CAFile = ca.caFile();
    t.ServerName = c.serverName;
    EXPECT_EQ(handshake(port, t, c.host), c.outcome);
  }
}

}  // namespace mq_tls
