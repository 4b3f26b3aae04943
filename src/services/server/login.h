#pragma once
// The login exchange of a unit: its first packet (at most 4096 bytes, taken
// exactly as received) is its phone number, answered "OK".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "common/error.h"
#include "common/proxy_header.h"

namespace services {

inline constexpr size_t kLoginMaxBytes = 4096;
inline constexpr std::string_view kLoginAnswer = "OK";

// Reads the login packet; fails when the unit closes, the read fails or
// nothing arrives within `limit` (0 or less: no limit). Texts in Go's form:
// "EOF", "read tcp <local>-><remote>: i/o timeout".
asio::awaitable<common::Result<std::string>> readLogin(asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit);

// What a balancer's connection begins with (server.proxyProtocol).
struct ProxyPreamble {
  std::optional<common::ProxySource> source;  // none: the connection's own peer stands
  // What came after the header in the same read: the unit's login packet
  // (at most kLoginMaxBytes of it) when not empty.
  std::string rest;
};
struct ProxyPreambleFailure {
  bool malformed = false;  // the bytes are no header; else the read failed or timed out
  common::Error error;
};

// Reads until the bytes hold a whole PROXY header, for at most `limit` (0
// or less: no limit). Fails as readLogin does when the read fails, and as
// malformed as soon as the bytes cannot become a header.
asio::awaitable<std::expected<ProxyPreamble, ProxyPreambleFailure>> readProxyHeader(asio::ip::tcp::socket& socket,
                                                                                   std::chrono::nanoseconds limit);

}  // namespace services
