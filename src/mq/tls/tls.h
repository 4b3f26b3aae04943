#pragma once
// TLS client contexts for the broker connectors, on OpenSSL: the library
// that libmosquitto and rabbitmq-c use for their TLS, so that the context
// made here is the one they connect with.
//
// A context trusts the configured CA file (or the system's store), shows
// the client certificate when one is configured, speaks TLS 1.2 at least,
// and checks the broker's certificate and its name (the host connected to,
// or `serverName`) unless `insecureSkipVerify` is set. A `serverName` is
// also the name announced in the handshake (SNI).

#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "mq/config.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace mq::tls {

// Why the last handshake failed, in OpenSSL's words, kept for the error
// text of the connect that failed. The verification callback and the
// connector's own log hook fill it from the library's threads.
class FailureNote {
 public:
  void set(std::string reason);
  // Keeps an earlier, more precise reason.
  void setIfEmpty(std::string reason);
  // Gives the reason and forgets it; empty when none was noted.
  std::string take();

 private:
  std::mutex mu_;
  std::string reason_;
};

struct ContextDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

// The name the broker's certificate must carry.
std::string expectedName(const TlsConfig& cfg, const std::string& host);

// Sets up `ctx` (a client context) as described above. `note`, when given,
// must outlive the context: verification failures are written to it.
common::Status configureClient(SSL_CTX* ctx, const TlsConfig& cfg, const std::string& host, FailureNote* note);

// A new client context set up by configureClient.
common::Result<Context> newClientContext(const TlsConfig& cfg, const std::string& host, FailureNote* note);

// Fails when the key file cannot be read as an unencrypted PEM key. An
// encrypted key is refused with a text that says so: the process has no
// terminal to ask for a pass phrase and keeps none in its configuration.
common::Status checkPlainKey(const std::string& keyFile);

// OpenSSL's queued errors of this thread as one text (and clears them).
std::string queuedErrors();

}  // namespace mq::tls
