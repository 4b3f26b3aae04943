#pragma once
// The TLS files the settings name, read once at start and checked there:
// a wrong file ends the start with its reason, instead of failing every
// connection later with a vaguer one.

#include <string>

#include "common/error.h"

namespace driver {

// A certificate file, a chain or a key is a few kilobytes; anything beyond
// this is not one.
inline constexpr long kMaxSettingFile = 1 << 20;

// The whole contents of the regular file `path`, or why it cannot be read
// ("cannot read PATH: No such file or directory").
common::Result<std::string> ReadSettingFile(const std::string& path);

// The file of the system's trust store: $SSL_CERT_FILE when set (OpenSSL's
// own override), else OpenSSL's default (on Debian the ca-certificates
// bundle).
std::string SystemTrustStoreFile(const char* sslCertFileVariable);

// At least one PEM certificate, and nothing in it that does not parse.
common::Status CheckCertificates(const std::string& pem);
// One PEM private key, unencrypted. An encrypted key is refused: the
// process never asks for a pass phrase (a service has no terminal).
common::Status CheckPrivateKey(const std::string& pem);
// The key belongs to the first certificate of the chain.
common::Status CheckKeyMatches(const std::string& certPem, const std::string& keyPem);

}  // namespace driver
