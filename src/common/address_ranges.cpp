/*
 * Turns addresses and CIDR ranges into 16-byte networks with a prefix counted over 128 bits, and
 * tests addresses against them. An entry is trimmed, cut at its first slash, tried as IPv4 and
 * then as IPv6, and stripped of its host bits. A list stops parsing at the first bad entry and
 * stops searching at the first range that matches. Matching depends on the stripped host bits,
 * because only the tested address is masked, not the network.
 */
#include "common/address_ranges.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace common {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only (no sign, no spaces), at most `max`.
bool prefixLength(std::string_view text, unsigned max, unsigned& out) {
  // Three digits at most keep the value below 1000, so the conversion below cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > max) return false;
  out = v;
  return true;
}

// inet_pton needs a terminated text; entries are short, so a local copy.
bool parseAddress(std::string_view text, Address16& out, bool& v4) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return false;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 4> four{};
  if (inet_pton(AF_INET, buf, four.data()) == 1) {
    out = mappedV4(four);
    v4 = true;
    return true;
  }
  v4 = false;
  return inet_pton(AF_INET6, buf, out.data()) == 1;
}

}  // namespace

Address16 mappedV4(const std::array<uint8_t, 4>& v4) {
  Address16 a{};
  a[10] = 0xff;
  a[11] = 0xff;
  for (size_t i = 0; i < 4; ++i) a[12 + i] = v4[i];
  return a;
}

bool AddressRange::contains(const Address16& a) const {
  const unsigned whole = prefix / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != network[i]) return false;
  const unsigned rest = prefix % 8;
  // A prefix of 128 must end here: whole is then 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == network[whole];
}

Result<AddressRange> parseAddressRange(std::string_view entry) {
  const std::string_view text = trimmed(entry);
  const auto bad = [&] {
    return fail(fmt::format("\"{}\" is not an address or a CIDR range (address/length)", text));
  };
  const size_t slash = text.find('/');
  AddressRange r;
  bool v4 = false;
  if (!parseAddress(text.substr(0, slash), r.network, v4)) return bad();
  const unsigned bits = v4 ? 32 : 128;
  unsigned length = bits;
  if (slash != std::string_view::npos && !prefixLength(text.substr(slash + 1), bits, length)) return bad();
  // An IPv4 length starts after the 96 fixed bits of the mapped form, so /8 becomes 104; an IPv6
  // length stays as written.
  r.prefix = length + (128 - bits);
  // Clear the host bits, so that contains() compares whole bytes.
  for (unsigned i = 0; i < 16; ++i) {
    // Network bits in byte i: with prefix 100, bytes 0 to 11 keep 8, byte 12 keeps 4 (mask 0xf0)
    // and the others keep none.
    const unsigned keep = r.prefix > i * 8 ? std::min(8u, r.prefix - i * 8) : 0;
    r.network[i] &= keep == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return r;
}

Result<AddressRanges> AddressRanges::parse(const std::vector<std::string>& entries) {
  AddressRanges out;
  out.ranges_.reserve(entries.size());
  for (const std::string& e : entries) {
    auto r = parseAddressRange(e);
    if (!r) return fail(r.error());
    out.ranges_.push_back(*r);
  }
  return out;
}

bool AddressRanges::contains(const Address16& a) const {
  for (const AddressRange& r : ranges_)
    if (r.contains(a)) return true;
  return false;
}

}  // namespace common
