/*
 * Makes a throwaway CA with the openssl command and signs leaf certificates with it. The
 * constructor writes the CA's certificate and key, and issue() reads both files back each time it
 * signs. The objects hold names and paths; the results themselves are files under dir_, named from
 * the CA name and the common name.
 */
#include "certificates.h"

#include <stdexcept>

#include "process.h"

namespace testsupport {

namespace {

// Blocks until openssl ends. A non-zero status becomes an exception with the command line and both
// output streams, so callers check nothing themselves.
void openssl(const std::vector<std::string>& args, const std::string& workDir) {
  Process::Options o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.workDir = workDir;
  RunResult r = run(o);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : o.argv) line += a + " ";
    throw std::runtime_error(line + "failed (" + std::to_string(r.status) + "): " + r.err + r.out);
  }
}

void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

}  // namespace

CertificateAuthority::CertificateAuthority(std::string dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)) {
  caCert_ = dir_ + "/" + name_ + ".crt";
  caKey_ = dir_ + "/" + name_ + ".key";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=" + name_,
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
           "-keyout", caKey_, "-out", caCert_},
          dir_);
}

// File names come from commonName alone, so a second call with the same name overwrites the first
// one's files.
IssuedCertificate CertificateAuthority::issue(const std::string& commonName, const std::vector<std::string>& altNames,
                                              const std::string& keyPassphrase) const {
  const std::string base = dir_ + "/" + name_ + "-" + commonName;
  IssuedCertificate out{base + ".crt", base + ".key"};
  const std::string request = base + ".csr";
  const std::string extensions = base + ".ext";
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n";
  if (!altNames.empty()) {
    ext += "subjectAltName=";
    // Two names become one line: subjectAltName=DNS:localhost,IP:127.0.0.1.
    for (size_t i = 0; i < altNames.size(); ++i) ext += (i ? "," : "") + altNames[i];
    ext += "\n";
  }
  writeText(extensions, ext);
  openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + commonName, "-keyout", out.keyFile, "-out",
           request},
          dir_);
  // The extensions are given here, at signing, and -CAcreateserial makes the CA's serial number
  // file when there is none yet.
  openssl({"x509", "-req", "-in", request, "-CA", caCert_, "-CAkey", caKey_, "-CAcreateserial", "-sha256", "-days",
           "2", "-extfile", extensions, "-out", out.certFile},
          dir_);
  // The unencrypted key stays on disk beside the encrypted one; the returned path names the
  // encrypted file.
  if (!keyPassphrase.empty()) {
    const std::string plain = out.keyFile;
    out.keyFile = base + ".encrypted.key";
    openssl({"pkey", "-in", plain, "-aes256", "-passout", "pass:" + keyPassphrase, "-out", out.keyFile}, dir_);
  }
  return out;
}

}  // namespace testsupport
