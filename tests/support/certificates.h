#pragma once
// A private certificate authority for TLS tests, made with the `openssl`
// command in a folder of the test's own: a CA, and certificates it signs for
// servers and clients. Everything is a PEM file; keys are not encrypted
// unless asked for.

#include <string>
#include <vector>

namespace testsupport {

struct IssuedCertificate {
  std::string certFile;
  std::string keyFile;
};

class CertificateAuthority {
 public:
  // Makes the CA's key and self-signed certificate in `dir` under `name`
  // (the subject's common name and the files' base name). Throws
  // std::runtime_error with openssl's output when openssl fails.
  CertificateAuthority(std::string dir, std::string name = "ravik-test-ca");

  const std::string& caFile() const { return caCert_; }

  // A certificate for `commonName` with the subject alternative names given
  // as openssl writes them ("DNS:localhost", "IP:127.0.0.1"), usable by
  // servers and clients alike. With `keyPassphrase` set, the key is
  // encrypted with it (AES-256).
  IssuedCertificate issue(const std::string& commonName, const std::vector<std::string>& altNames,
                          const std::string& keyPassphrase = "") const;

  // A server certificate for this machine's loopback names (localhost and
  // 127.0.0.1), and a client certificate.
  IssuedCertificate loopbackServer() const { return issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}); }
  IssuedCertificate client(const std::string& commonName = "ravik") const { return issue(commonName, {}); }

 private:
  std::string dir_, name_, caCert_, caKey_;
};

}  // namespace testsupport
