/*
 * Prepares OpenSSL client contexts for the broker connectors. configureClient does the setup step
 * by step and stops at the first step it reports as failed; newClientContext runs it on a fresh
 * context, while a library with its own context can have that one configured directly. The failure
 * note and the announced name hang on the context as ex-data, because the OpenSSL callbacks
 * receive no argument of ours and must find both through the session's context. Errors left in
 * OpenSSL's thread-local queue are drained into the returned texts.
 */
#include "mq/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace mq::tls {

void FailureNote::set(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

void FailureNote::setIfEmpty(std::string reason) {
  std::lock_guard lock(mu_);
  if (reason_.empty()) reason_ = std::move(reason);
}

// Reads and clears under one lock, so a reason noted by another thread is either returned now or
// kept for the next call.
std::string FailureNote::take() {
  std::lock_guard lock(mu_);
  return std::exchange(reason_, {});
}

void ContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace {

// The static makes the index once per process, safely across threads. It has no free callback,
// since the note belongs to the caller and not to the context.
int noteIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The name a context's connections announce (SNI), owned by the context.
int serverNameIndex() {
  // The callback runs when a context is freed, with null if no name was set, which delete accepts.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* name, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(name); });
  return index;
}

// At the start of each handshake, before the client's hello is written:
// the libraries announce the host they dialled, which a balancer that
// routes by name must not see when another name is configured.
void announceServerName(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  if (auto* name = static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverNameIndex())))
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// Keeps OpenSSL's verdict and writes down why a certificate was refused.
int verifyAndNote(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  // Null when configureClient was given no note; the certificate is then refused without a
  // recorded reason.
  if (auto* note = static_cast<FailureNote*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), noteIndex())))
    note->set(
        fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
  return ok;
}

// Refuses to decrypt: a prompt on the terminal is never what a service wants.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // A negative length makes the PEM read fail; the flag set above lets checkPlainKey tell an
  // encrypted key from a file that holds no key.
  return -1;
}

bool isAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

common::Status failWith(const std::string& text) {
  std::string detail = queuedErrors();
  return common::fail(detail.empty() ? text : text + ": " + detail);
}

common::Status useClientCertificate(SSL_CTX* ctx, const TlsConfig& cfg) {
  // Exactly one of the two being set is an error; both empty means no client certificate is shown.
  if (cfg.CertFile.empty() != cfg.KeyFile.empty())
    return common::fail("TLS: a client certificate needs both certFile and keyFile");
  if (cfg.CertFile.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, cfg.CertFile.c_str()) != 1)
    return failWith(fmt::format("TLS: cannot load the certificate {}", cfg.CertFile));
  // Run first for its clearer error text: an encrypted key is named as such instead of surfacing
  // as a general load failure.
  if (auto s = checkPlainKey(cfg.KeyFile); !s) return s;
  // The key was just read without a pass phrase; none is asked for here either.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return -1; });
  if (SSL_CTX_use_PrivateKey_file(ctx, cfg.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return failWith(fmt::format("TLS: cannot load the key {}", cfg.KeyFile));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return failWith(fmt::format("TLS: the key {} does not belong to the certificate {}", cfg.KeyFile, cfg.CertFile));
  return {};
}

}  // namespace

std::string expectedName(const TlsConfig& cfg, const std::string& host) {
  return cfg.ServerName.empty() ? host : cfg.ServerName;
}

std::string queuedErrors() {
  std::string out;
  char buf[256];
  // Takes the oldest error first and removes it, so the loop ends with an empty queue.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

common::Status checkPlainKey(const std::string& keyFile) {
  std::FILE* f = std::fopen(keyFile.c_str(), "r");
  if (!f) return common::fail(fmt::format("TLS: cannot read the key {}: {}", keyFile, std::strerror(errno)));
  bool asked = false;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, refusePassphrase, &asked);
  std::fclose(f);
  if (key) {
    EVP_PKEY_free(key);
    return {};
  }
  // The text below replaces OpenSSL's errors; left queued, they would turn up in a later,
  // unrelated failure.
  ERR_clear_error();
  if (asked)
    return common::fail(fmt::format(
        "TLS: the key {} is encrypted; a pass phrase cannot be given, store the key unencrypted, readable by this "
        "service only",
        keyFile));
  return common::fail(fmt::format("TLS: the key {} holds no PEM private key", keyFile));
}

common::Status configureClient(SSL_CTX* ctx, const TlsConfig& cfg, const std::string& host, FailureNote* note) {
  // Drops errors left by earlier work on this thread, so that failWith reports only what happens
  // from here on.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return failWith("TLS: cannot require TLS 1.2");
  const int trusted = cfg.CAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                         : SSL_CTX_load_verify_locations(ctx, cfg.CAFile.c_str(), nullptr);
  if (trusted != 1)
    return failWith(cfg.CAFile.empty() ? std::string("TLS: cannot load the system's CA store")
                                       : fmt::format("TLS: cannot load the CA file {}", cfg.CAFile));
  if (auto s = useClientCertificate(ctx, cfg); !s) return s;
  SSL_CTX_set_ex_data(ctx, noteIndex(), note);
  // SNI carries host names only, so a configured address is not announced.
  if (!cfg.ServerName.empty() && !isAddress(cfg.ServerName)) {
    // Replacing ex-data does not run the free callback, so a name from an earlier call on the same
    // context is deleted here.
    delete static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, serverNameIndex()));
    SSL_CTX_set_ex_data(ctx, serverNameIndex(), new std::string(cfg.ServerName));
    SSL_CTX_set_info_callback(ctx, announceServerName);
  }
  // Returns before any name check is set up; the client certificate and the announced name stay in
  // force.
  if (cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyAndNote);
  // Sessions made from this context inherit its verification parameters,
  // the name to check among them.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const std::string name = expectedName(cfg, host);
  // "*.example.com" still matches a host, "b*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is compared with the certificate's IP entries, a name with its DNS names.
  const int set = isAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (set != 1) return failWith(fmt::format("TLS: cannot check the name {}", name));
  return {};
}

common::Result<Context> newClientContext(const TlsConfig& cfg, const std::string& host, FailureNote* note) {
  Context ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return common::fail(failWith("TLS: cannot make a context").error());
  // On failure the Context going out of scope frees the half-configured context.
  if (auto s = configureClient(ctx.get(), cfg, host, note); !s) return common::fail(s.error());
  return ctx;
}

}  // namespace mq::tls
