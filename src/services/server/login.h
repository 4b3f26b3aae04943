#pragma once
// The login exchange of a unit: its first packet (at most 4096 bytes, taken
// exactly as received) is its phone number, answered "OK".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "common/error.h"

namespace services {

inline constexpr size_t kLoginMaxBytes = 4096;
inline constexpr std::string_view kLoginAnswer = "OK";

// Reads the login packet; fails when the unit closes, the read fails or
// nothing arrives within `limit` (0 or less: no limit). Texts in Go's form:
// "EOF", "read tcp <local>-><remote>: i/o timeout".
asio::awaitable<common::Result<std::string>> readLogin(asio::ip::tcp::socket& socket, std::chrono::nanoseconds limit);

}  // namespace services
