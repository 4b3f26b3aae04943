/*
 * Loads a PEM certificate chain and its private key into an OpenSSL server context. The
 * certificate goes in before the key, because the key is then checked against it. Each step
 * returns nothing on success or a reason text, and the first failure ends the setup with the
 * earlier steps' changes still in the context.
 */
#include "metrics/tls_context.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace metrics {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the string's bytes in place, so `pem` must outlive it.
Bio memoryBio(const std::string& pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Appends the newest entry of the thread's OpenSSL error queue, if any, then empties the queue so
// a later failure cannot report this one.
std::string sslReason(const char* what) {
  std::string text = what;
  if (unsigned long code = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += std::string(": ") + buf;
  }
  ERR_clear_error();
  return text;
}

// OpenSSL calls this only for an encrypted key; its default callback would prompt on the terminal.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The first certificate is the server's, the rest its chain.
std::optional<std::string> useChain(SSL_CTX& ctx, const std::string& certPem) {
  Bio bio = memoryBio(certPem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!leaf) return sslReason("no certificate in the certificate file");
  const int used = SSL_CTX_use_certificate(&ctx, leaf);
  // The context holds its own reference, so this one is released on success and failure alike.
  X509_free(leaf);
  if (used != 1) return sslReason("the certificate cannot be used");
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(&ctx, extra) != 1) {  // takes it on success only
      X509_free(extra);
      return sslReason("a certificate of the chain cannot be used");
    }
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return std::nullopt;
}

std::optional<std::string> useKey(SSL_CTX& ctx, const std::string& keyPem) {
  Bio bio = memoryBio(keyPem);
  bool encrypted = false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &encrypted);
  // Tested before the null check: a refused pass phrase also yields no key, and would be reported
  // as a missing one.
  if (encrypted) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return "the private key is encrypted; the driver asks for no pass phrase";
  }
  if (!key) return sslReason("no private key in the key file");
  const int used = SSL_CTX_use_PrivateKey(&ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(&ctx) != 1)
    return sslReason("the private key does not belong to the certificate");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> configureServerTls(SSL_CTX& ctx, const std::string& certPem, const std::string& keyPem) {
  if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) return sslReason("TLS 1.2 cannot be required");
  if (auto failed = useChain(ctx, certPem)) return failed;
  return useKey(ctx, keyPem);
}

}  // namespace metrics
