/*
 * Loads TLS setting files into memory and judges their PEM text with OpenSSL. A file's text comes
 * from ReadSettingFile and goes as a string to the checks, which parse it again on each call and
 * keep no parsed object. The state they share is OpenSSL's error queue, so each check empties it
 * through sslReason before it returns.
 */
#include "host/config/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace driver {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads straight from the string's memory without copying it, so `pem` must outlive the
// BIO and stay unchanged.
Bio memoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// The reason OpenSSL gives last, and its queue emptied.
std::string sslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  // The queue belongs to the thread: an entry left here could be taken by a later OpenSSL call for
  // its own failure.
  ERR_clear_error();
  return reason;
}

// Refuses every pass phrase, and notes that one was asked for.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative length makes the PEM reader give up, so the key comes back null and only the flag
  // tells an encrypted key from a malformed one.
  return -1;
}

Key readKey(const std::string& pem, bool& encrypted) {
  Bio bio = memoryBio(pem);
  encrypted = false;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &encrypted));
}

}  // namespace

common::Result<std::string> ReadSettingFile(const std::string& path) {
  auto failed = [&](int err) { return common::fail(fmt::format("cannot read {}: {}", path, std::strerror(err))); };
  // Not blocking on open: a FIFO named by mistake must not hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file examined is the one read below even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    return common::fail(fmt::format("cannot read {}: not a regular file", path));
  }
  auto tooLarge = [&] {
    ::close(fd);
    return common::fail(fmt::format("cannot read {}: larger than {} bytes", path, kMaxSettingFile));
  };
  // Exactly 1048576 bytes still pass; one more is refused before anything is read.
  if (st.st_size > kMaxSettingFile) return tooLarge();
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > static_cast<size_t>(kMaxSettingFile)) return tooLarge();  // it grew meanwhile
  }
  ::close(fd);
  return out;
}

std::string SystemTrustStoreFile(const char* sslCertFileVariable) {
  if (sslCertFileVariable && *sslCertFileVariable) return sslCertFileVariable;
  return X509_get_default_cert_file();
}

common::Status CheckCertificates(const std::string& pem) {
  Bio bio = memoryBio(pem);
  int count = 0;
  while (Cert cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++count;
  // The loop ends at the end of the text, which OpenSSL reports as "no start line".
  const unsigned long last = ERR_peek_last_error();
  // Two good certificates end with count 2 and "no start line", which passes; a good one followed
  // by a damaged one ends with count 1 and another reason, which fails.
  const bool atEnd = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  std::string reason = sslReason();
  if (count == 0) return common::fail("no PEM certificate in it");
  if (last && !atEnd) return common::fail("a certificate in it does not parse: " + reason);
  return {};
}

common::Status CheckPrivateKey(const std::string& pem) {
  bool encrypted = false;
  Key key = readKey(pem, encrypted);
  std::string reason = sslReason();
  // Tested before the null key, since a refused pass phrase leaves the key null too.
  if (encrypted)
    return common::fail(
        "the private key is encrypted; the driver asks for no pass phrase: give it the key unencrypted "
        "(openssl pkey -in KEY -out PLAIN) in a file only the service can read");
  if (!key) return common::fail("no PEM private key in it" + (reason.empty() ? "" : ": " + reason));
  return {};
}

common::Status CheckKeyMatches(const std::string& certPem, const std::string& keyPem) {
  Bio bio = memoryBio(certPem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  bool encrypted = false;
  Key key = readKey(keyPem, encrypted);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  // Called only to empty the queue; the text is dropped.
  sslReason();
  if (!ok) return common::fail("the private key does not belong to the certificate");
  return {};
}

}  // namespace driver
