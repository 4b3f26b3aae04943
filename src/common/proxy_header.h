#pragma once
// The header a layer-4 balancer puts in front of a connection it relays
// (the PROXY protocol: version 1 text, version 2 binary), which names the
// source the balancer accepted the connection from. Socket-free: the
// parser is given the bytes received so far and says whether they hold a
// whole header, may still become one, or never can.
//
// Version 1: "PROXY TCP4|TCP6|UNKNOWN src dst sport dport\r\n", at most 107
// bytes. Version 2: a 12-byte signature, version and command (LOCAL or
// PROXY), family and transport, a 16-bit length, the addresses and then
// type-length-value fields, which are walked (each must fit) and skipped.
// A header that names no source of its own (v1 UNKNOWN, v2 LOCAL, or the
// UNSPEC and UNIX families) leaves the connection with its own peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/address_ranges.h"

namespace common {

inline constexpr size_t kProxyV1MaxBytes = 107;
// The largest v2 length field taken (addresses and fields after the first
// 16 bytes). A balancer's header is a few dozen bytes; the field allows
// 64 KiB, which would let a peer hold a connection's buffer at that size.
inline constexpr size_t kProxyV2MaxLength = 2048;
inline constexpr size_t kProxyMaxBytes = 16 + kProxyV2MaxLength;

struct ProxySource {
  Address16 address{};  // IPv4 mapped into IPv6, as the allow list holds them
  uint16_t port = 0;
  bool v4 = false;
  bool operator==(const ProxySource&) const = default;
};

struct ProxyHeader {
  enum class State : uint8_t { Incomplete, Complete, Invalid };
  State state = State::Incomplete;
  size_t length = 0;                  // Complete: the bytes the header takes
  std::optional<ProxySource> source;  // Complete: none when the connection keeps its own peer
  std::string error;                  // Invalid: what is wrong, in a few words
};

// `received`: every byte of the connection so far. Incomplete only while
// the bytes are a prefix of some valid header and within the byte bounds.
ProxyHeader parseProxyHeader(std::span<const uint8_t> received);

}  // namespace common
