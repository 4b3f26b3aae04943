#pragma once
// The operations listener's TLS: an OpenSSL server context made from the
// certificate chain and key given as PEM contents, TLS 1.2 at least.

#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace metrics {

// Sets up `ctx`; none on success, else the reason. An encrypted key is
// refused, never prompted for.
std::optional<std::string> configureServerTls(SSL_CTX& ctx, const std::string& certPem, const std::string& keyPem);

}  // namespace metrics
