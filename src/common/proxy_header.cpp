/*
 * Reads the source address and port out of the bytes that open a relayed connection, without
 * consuming or storing them. parseProxyHeader picks the text or binary parser from the first byte
 * and turns away bytes that already contradict the expected opening. Nothing is remembered between
 * calls, so after an incomplete answer the caller passes the whole buffer again, grown. A complete
 * answer carries the header's length, since payload may already follow it in the same buffer.
 */
#include "common/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace common {

namespace {

using State = ProxyHeader::State;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeader incomplete() { return {}; }
ProxyHeader invalid(std::string why) { return {State::Invalid, 0, std::nullopt, std::move(why)}; }
ProxyHeader complete(size_t length, std::optional<ProxySource> source) {
  return {State::Complete, length, source, {}};
}

// Whether the first bytes received agree with `expected` as far as they go.
bool agreesSoFar(std::span<const uint8_t> received, std::span<const uint8_t> expected) {
  // Comparing only the shorter length lets a partial opening pass: "PRO" agrees with "PROXY ",
  // "PRX" does not.
  const size_t n = std::min(received.size(), expected.size());
  return std::equal(received.begin(), received.begin() + n, expected.begin());
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Splits off the text up to the next space (the space dropped).
std::string_view field(std::string_view& line) {
  // With no space left the whole rest is the field and the line becomes empty; further calls then
  // give empty fields, which the address and port parsers refuse.
  const size_t sp = line.find(' ');
  std::string_view f = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  return f;
}

// Decimal, 0 to 65535, no sign and no leading zero.
bool parsePort(std::string_view text, uint16_t& out) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// One address of the family the line names, in its own text form only.
bool parseAddress(std::string_view text, bool v4, Address16& out) {
  // inet_pton needs a terminated string and the field is a slice of a longer line, hence the copy;
  // one byte stays free for the terminator.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  if (v4) {
    std::array<uint8_t, 4> four{};
    if (inet_pton(AF_INET, buf, four.data()) != 1) return false;
    out = mappedV4(four);
    return true;
  }
  return inet_pton(AF_INET6, buf, out.data()) == 1;
}

ProxyHeader parseV1(std::span<const uint8_t> received) {
  // A line feed past the limit is not seen, so 107 bytes without one are invalid while 106 are
  // still incomplete.
  const std::string_view all(reinterpret_cast<const char*>(received.data()),
                             std::min(received.size(), kProxyV1MaxBytes));
  const size_t lf = all.find('\n');
  if (lf == std::string_view::npos)
    return received.size() >= kProxyV1MaxBytes ? invalid("v1 header longer than 107 bytes") : incomplete();
  if (lf == 0 || all[lf - 1] != '\r') return invalid("v1 header not ended by CRLF");
  // Cannot underflow: the caller has matched the whole prefix, which holds no CR, so the CR is at
  // index 6 or later.
  std::string_view line = all.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());
  if (line.find('\r') != std::string_view::npos) return invalid("v1 header not ended by CRLF");
  const size_t length = lf + 1;

  const std::string_view protocol = field(line);
  // The balancer could not tell the source; what follows is not read.
  if (protocol == "UNKNOWN") return complete(length, std::nullopt);
  if (protocol != "TCP4" && protocol != "TCP6") return invalid("v1 protocol not TCP4, TCP6 or UNKNOWN");
  const bool v4 = protocol == "TCP4";
  // Each call shortens the line, so the order of these declarators is the order of the fields.
  const std::string_view src = field(line), dst = field(line), sport = field(line), dport = field(line);
  if (!line.empty()) return invalid("v1 header has more than five fields");
  ProxySource source{.v4 = v4};
  Address16 destination{};
  uint16_t destinationPort = 0;
  // The destination is parsed only to validate the line; its value is dropped.
  if (!parseAddress(src, v4, source.address) || !parseAddress(dst, v4, destination))
    return invalid("v1 address not of its protocol");
  if (!parsePort(sport, source.port) || !parsePort(dport, destinationPort)) return invalid("v1 port not a port");
  return complete(length, source);
}

uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The type-length-value fields after the addresses: each must fit.
bool fieldsFit(std::span<const uint8_t> fields) {
  while (!fields.empty()) {
    if (fields.size() < 3) return false;
    // Byte 0 is the type, bytes 1 and 2 the length: 04 00 01 takes 3 + 1 = 4 bytes.
    const size_t n = bigEndian16(&fields[1]);
    if (fields.size() - 3 < n) return false;
    fields = fields.subspan(3 + n);
  }
  return true;
}

ProxyHeader parseV2(std::span<const uint8_t> received) {
  if (received.size() < 16) return incomplete();
  const uint8_t versionCommand = received[12], familyTransport = received[13];
  if (versionCommand >> 4 != 2) return invalid("v2 version not 2");
  const uint8_t command = versionCommand & 0x0F;
  if (command > 1) return invalid("v2 command not LOCAL or PROXY");
  const uint8_t family = familyTransport >> 4, transport = familyTransport & 0x0F;
  if (family > 3 || transport > 2) return invalid("v2 family or transport unknown");
  const size_t declared = bigEndian16(&received[14]);
  // Checked before waiting for the block, so an oversized length is refused as soon as 16 bytes
  // are in.
  if (declared > kProxyV2MaxLength) return invalid("v2 header longer than 2064 bytes");
  if (received.size() < 16 + declared) return incomplete();
  const size_t length = 16 + declared;
  const std::span<const uint8_t> block = received.subspan(16, declared);

  // LOCAL: the balancer's own connection (a health check, say); UNSPEC: it
  // could not tell. The address block is not read either way.
  if (command == 0 || family == 0) return complete(length, std::nullopt);
  // Indexed by family, already limited to 3. Two addresses and two ports: 4+4+2+2 = 12 for IPv4,
  // 16+16+2+2 = 36 for IPv6; UNIX has two 108-byte paths.
  constexpr size_t kAddressBytes[] = {0, 12, 36, 216};
  if (block.size() < kAddressBytes[family]) return invalid("v2 addresses truncated");
  if (!fieldsFit(block.subspan(kAddressBytes[family]))) return invalid("v2 field overruns the header");
  if (family == 3) return complete(length, std::nullopt);  // a UNIX socket names no address we can use

  ProxySource source;
  if (family == 1) {
    std::array<uint8_t, 4> four{};
    std::memcpy(four.data(), block.data(), 4);
    source.address = mappedV4(four);
    // The source port follows both addresses: offset 4+4 = 8 here, 16+16 = 32 for IPv6.
    source.port = bigEndian16(&block[8]);
    source.v4 = true;
  } else {
    std::memcpy(source.address.data(), block.data(), 16);
    source.port = bigEndian16(&block[32]);
  }
  return complete(length, source);
}

}  // namespace

ProxyHeader parseProxyHeader(std::span<const uint8_t> received) {
  if (received.empty()) return incomplete();
  // The two openings differ in their first byte, so one byte settles the version.
  if (received[0] == kV1Prefix[0]) {
    if (!agreesSoFar(received, bytesOf(kV1Prefix))) return invalid("no PROXY header");
    if (received.size() <= kV1Prefix.size()) return incomplete();
    return parseV1(received);
  }
  if (!agreesSoFar(received, kV2Signature)) return invalid("no PROXY header");
  return parseV2(received);
}

}  // namespace common
