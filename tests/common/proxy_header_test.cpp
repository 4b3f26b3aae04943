// The balancer's PROXY header: each form a balancer sends, fed whole and
// byte by byte (as a slow link splits it), and the ways it can be wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "common/proxy_header.h"

namespace proxy_header_test {

using common::parseProxyHeader;
using common::ProxyHeader;
using common::ProxySource;
using State = ProxyHeader::State;

// Copies by the string's length, so NUL bytes inside a header survive.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The length is given because the fifth byte is NUL: built from the literal alone, the string
// would end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version/command, family/transport, then `block` as its body.
std::vector<uint8_t> v2(uint8_t versionCommand, uint8_t familyTransport, const std::vector<uint8_t>& block) {
  std::vector<uint8_t> out = bytes(kSignature);
  // The version is in the high four bits and the command in the low four: 0x21 is version 2 with
  // PROXY, 0x20 version 2 with LOCAL.
  out.push_back(versionCommand);
  out.push_back(familyTransport);
  // The block's length goes high byte first and leaves out the 16 bytes before the block: kInet
  // gives 00 0C, and the whole header is 28 bytes.
  out.push_back(static_cast<uint8_t>(block.size() >> 8));
  out.push_back(static_cast<uint8_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

// The first list is taken by value, so joining onto kInet leaves the shared constant as it was.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Source 10.1.2.3:40001 to 192.0.2.1:58588.
const std::vector<uint8_t> kInet = {10, 1, 2, 3, 192, 0, 2, 1, 0x9C, 0x41, 0xE4, 0xDC};
// Source 2001:db8::7 port 40002 to 2001:db8::1 port 58588.
std::vector<uint8_t> inet6() {
  // 36 bytes: two addresses of 16 each, then two ports of 2 each.
  std::vector<uint8_t> b(36, 0);
  inet_pton(AF_INET6, "2001:db8::7", b.data());
  inet_pton(AF_INET6, "2001:db8::1", b.data() + 16);
  // Ports are high byte first: 0x9C42 is 40002, 0xE4DC is 58588.
  b[32] = 0x9C, b[33] = 0x42, b[34] = 0xE4, b[35] = 0xDC;
  return b;
}

// An IPv4 source is expected in its mapped 16-byte form, with the last flag telling it from an
// IPv6 one.
ProxySource v4Source(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {common::mappedV4({a, b, c, d}), port, true};
}
ProxySource v6Source(const char* text, uint16_t port) {
  ProxySource s{{}, port, false};
  inet_pton(AF_INET6, text, s.address.data());
  return s;
}

// One input and what parsing it must give. Invalid and Incomplete rows leave out length and
// source, which are not compared for them. A Complete row without a source is a header that is
// accepted but names no peer.
struct Case {
  Case(const char* name, std::vector<uint8_t> input, State state, size_t length = 0,
       std::optional<ProxySource> source = std::nullopt)
      : name(name), input(std::move(input)), state(state), length(length), source(source) {}
  const char* name;
  std::vector<uint8_t> input;
  State state;
  // The bytes the header itself takes; input that follows it is not counted.
  size_t length;                      // Complete
  std::optional<ProxySource> source;  // Complete
};

// Both tests walk this table, so a row has to hold for its prefixes too: an Invalid input must not
// begin with a whole valid header, or the split test fails on it.
std::vector<Case> cases() {
  const std::string tcp4 = "PROXY TCP4 10.1.2.3 192.0.2.1 40001 58588\r\n";
  const std::string longest = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  std::vector<uint8_t> tlvs = {0x04, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x00, 0x00};  // NOOP with 2 bytes, ALPN empty
  std::vector<uint8_t> atLimit(common::kProxyV2MaxLength, 0);
  atLimit[0] = 10, atLimit[12] = 0x04, atLimit[13] = (common::kProxyV2MaxLength - 15) >> 8,
  atLimit[14] = static_cast<uint8_t>(common::kProxyV2MaxLength - 15);
  // Still announces 12 bytes of addresses but carries 11, so the parser has to wait and not
  // refuse.
  std::vector<uint8_t> truncated = v2(0x21, 0x11, kInet);
  truncated.pop_back();
  // The v1 limit of 107 bytes includes the CR LF: "PROXY UNKNOWN " is 14 bytes, so 91 more and the
  // line end make 107, and 92 are one too many. Without a line end, 11 + 96 bytes reach the limit
  // and are refused, while 11 + 95 may still be completed. The v2 lengths are 16 plus the block,
  // such as 16 + 12 + 8 = 36 with the extra fields.
  return {
      {"v1 TCP4", bytes(tcp4), State::Complete, tcp4.size(), v4Source(10, 1, 2, 3, 40001)},
      {"v1 TCP6", bytes("PROXY TCP6 2001:db8::7 2001:db8::1 40002 58588\r\n"), State::Complete, 48,
       v6Source("2001:db8::7", 40002)},
      {"v1 UNKNOWN keeps the connection's own peer", bytes("PROXY UNKNOWN\r\n"), State::Complete, 15, std::nullopt},
      {"v1 UNKNOWN with addresses after it", bytes("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), State::Complete, 35,
       std::nullopt},
      {"v1 TCP6 at its longest", bytes(longest), State::Complete, 104,
       v6Source("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)},
      {"v1 of 107 bytes", bytes("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"), State::Complete, 107, std::nullopt},
      {"v1 of 108 bytes", bytes("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"), State::Invalid},
      {"v1 ports 0 and 65535", bytes("PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n"), State::Complete, 36, v4Source(1, 2, 3, 4, 0)},
      {"v1 with the phone after it", bytes(tcp4 + "13600000001"), State::Complete, tcp4.size(),
       v4Source(10, 1, 2, 3, 40001)},
      {"v1 not ended within 107 bytes", bytes("PROXY TCP4 " + std::string(96, '1')), State::Invalid},
      {"v1 still short of 107 bytes", bytes("PROXY TCP4 " + std::string(95, '1')), State::Incomplete},
      {"v1 ended by LF alone", bytes("PROXY TCP4 10.1.2.3 192.0.2.1 40001 58588\n"), State::Invalid},
      {"v1 with a CR inside", bytes("PROXY TCP4 10.1.2.3\r 192.0.2.1 40001 58588\r\n"), State::Invalid},
      {"v1 TCP4 with an IPv6 address", bytes("PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n"), State::Invalid},
      {"v1 TCP6 with an IPv4 address", bytes("PROXY TCP6 10.1.2.3 192.0.2.1 1 2\r\n"), State::Invalid},
      {"v1 port past 65535", bytes("PROXY TCP4 10.1.2.3 192.0.2.1 65536 58588\r\n"), State::Invalid},
      {"v1 port with a leading zero", bytes("PROXY TCP4 10.1.2.3 192.0.2.1 0401 58588\r\n"), State::Invalid},
      {"v1 port missing", bytes("PROXY TCP4 10.1.2.3 192.0.2.1 40001\r\n"), State::Invalid},
      {"v1 a sixth field", bytes("PROXY TCP4 10.1.2.3 192.0.2.1 40001 58588 x\r\n"), State::Invalid},
      {"v1 two spaces", bytes("PROXY TCP4  10.1.2.3 192.0.2.1 40001 58588\r\n"), State::Invalid},
      {"v1 another protocol", bytes("PROXY UDP4 10.1.2.3 192.0.2.1 40001 58588\r\n"), State::Invalid},
      {"v1 in lower case", bytes("proxy TCP4 10.1.2.3 192.0.2.1 40001 58588\r\n"), State::Invalid},
      {"no header: a phone", bytes("13600000001"), State::Invalid},
      {"no header: a phone that begins like one", bytes("PROX1"), State::Invalid},
      {"a prefix of v1", bytes("PROXY"), State::Incomplete},

      {"v2 PROXY IPv4", v2(0x21, 0x11, kInet), State::Complete, 28, v4Source(10, 1, 2, 3, 40001)},
      {"v2 PROXY IPv6", v2(0x21, 0x21, inet6()), State::Complete, 52, v6Source("2001:db8::7", 40002)},
      {"v2 LOCAL: the balancer's own connection", v2(0x20, 0x00, {}), State::Complete, 16, std::nullopt},
      {"v2 LOCAL with an address block is not read", v2(0x20, 0x11, kInet), State::Complete, 28, std::nullopt},
      {"v2 UNSPEC", v2(0x21, 0x00, {1, 2, 3}), State::Complete, 19, std::nullopt},
      {"v2 UNIX", v2(0x21, 0x31, std::vector<uint8_t>(216, 'a')), State::Complete, 232, std::nullopt},
      {"v2 fields after the addresses skipped", v2(0x21, 0x11, join(kInet, tlvs)), State::Complete, 36,
       v4Source(10, 1, 2, 3, 40001)},
      {"v2 of the largest length taken", v2(0x21, 0x11, atLimit), State::Complete, common::kProxyMaxBytes,
       v4Source(10, 0, 0, 0, 0)},
      {"v2 one past the largest length", v2(0x21, 0x11, std::vector<uint8_t>(common::kProxyV2MaxLength + 1, 0)),
       State::Invalid},
      {"v2 with the phone after it", join(v2(0x21, 0x11, kInet), bytes("13600000001")), State::Complete, 28,
       v4Source(10, 1, 2, 3, 40001)},
      {"v2 a field overruns the header", v2(0x21, 0x11, join(kInet, {0x04, 0x00, 0x03, 0xAA})), State::Invalid},
      {"v2 a field cut inside its length", v2(0x21, 0x11, join(kInet, {0x04, 0x00})), State::Invalid},
      {"v2 IPv4 addresses truncated", v2(0x21, 0x11, {10, 1, 2, 3}), State::Invalid},
      {"v2 IPv6 addresses truncated", v2(0x21, 0x21, kInet), State::Invalid},
      {"v2 version 1", v2(0x11, 0x11, kInet), State::Invalid},
      {"v2 command 2", v2(0x22, 0x11, kInet), State::Invalid},
      {"v2 family 4", v2(0x21, 0x41, kInet), State::Invalid},
      {"v2 transport 3", v2(0x21, 0x13, kInet), State::Invalid},
      {"v2 bad signature", join(bytes(std::string("\r\n\r\n\0\r\nQUIT\r", 12)), {0x21, 0x11, 0, 0}), State::Invalid},
      {"v2 signature so far", bytes(std::string("\r\n\r\n\0\r", 6)), State::Incomplete},
      {"v2 truncated: fixed part", bytes(kSignature + "\x21\x11"), State::Incomplete},
      {"v2 truncated: the block", truncated, State::Incomplete},
      {"nothing yet", {}, State::Incomplete},
  };
}

// A failed ASSERT leaves only this function, so the caller's loop goes on with the next case. The
// text in how tells which way of feeding the input failed.
void expectCase(const Case& c, const ProxyHeader& h, const std::string& how) {
  ASSERT_EQ(h.state, c.state) << c.name << how << ": " << h.error;
  if (c.state == State::Invalid) {
    EXPECT_FALSE(h.error.empty()) << c.name;
  }
  // Length and source are compared for a complete header alone.
  if (c.state != State::Complete) return;
  EXPECT_EQ(h.length, c.length) << c.name << how;
  EXPECT_EQ(h.source, c.source) << c.name << how;
}

TEST(ProxyHeader, EachFormWholeAndEveryWayItCanBeWrong) {
  // The input goes in with whatever follows the header, so the length check also shows that the
  // parser stops at the header's end.
  for (const Case& c : cases()) expectCase(c, parseProxyHeader(c.input), "");
}

// A header split across reads: every prefix of a whole header is still
// incomplete, and an invalid one is found no later than when whole.
TEST(ProxyHeader, SplitAcrossReadsEveryPrefixWaitsForMore) {
  for (const Case& c : cases()) {
    // A complete row is cut at its header's length, not at the end of its input: with a phone
    // behind the header, longer prefixes would rightly be Complete already.
    const size_t whole = c.state == State::Complete ? c.length : c.input.size();
    // Starts at 0, so having no bytes at all must also count as Incomplete for a good header.
    for (size_t n = 0; n < whole; ++n) {
      // Each call gets the bytes from the very start again, so nothing has to be remembered
      // between reads.
      const ProxyHeader h = parseProxyHeader(std::span(c.input).first(n));
      // The other rows may turn Invalid at any point but never Complete: "PROX1" can still become
      // a header after four bytes and is refused at the fifth.
      if (c.state == State::Complete)
        ASSERT_EQ(h.state, State::Incomplete) << c.name << ", first " << n << " bytes: " << h.error;
      else
        ASSERT_NE(h.state, State::Complete) << c.name << ", first " << n << " bytes";
    }
    // With nothing behind it, a complete header must be recognised at its last byte, without
    // waiting for one more.
    expectCase(c, parseProxyHeader(std::span(c.input).first(whole)), " (exactly whole)");
  }
}

}  // namespace proxy_header_test
