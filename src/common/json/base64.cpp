/*
 * Converts bytes to padded base64 and back. The encoder packs three bytes into a 24-bit number and
 * cuts it into four alphabet indexes. The decoder turns characters into six-bit values and
 * collects them until a byte is complete.
 */
#include "common/json/base64.h"

#include <fmt/format.h>

namespace jsonb {

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(const Bytes& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i, not subtracting from size(), keeps empty input from wrapping the unsigned size.
  for (; i + 2 < b.size(); i += 3) {
    unsigned n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], kB64[n & 63]};
  }
  if (i + 1 == b.size()) {
    unsigned n = b[i] << 16;
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    unsigned n = (b[i] << 16) | (b[i + 1] << 8);
    out += {kB64[n >> 18], kB64[(n >> 12) & 63], kB64[(n >> 6) & 63], '='};
  }
  return out;
}

common::Result<Bytes> base64Decode(std::string_view s) {
  // Standard alphabet with padding; line breaks are skipped.
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  size_t pad = 0, used = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\r' || ch == '\n') continue;
    auto bad = [&] { return common::fail(fmt::format("illegal base64 data at input byte {}", i)); };
    if (ch == '=') {
      ++pad;
      ++used;
      continue;
    }
    int v = b64Value(ch);
    if (v < 0 || pad) return bad();
    ++used;
    // At most six pending bits precede each step, so higher bits may overflow harmlessly. "TQ=="
    // gives 19 * 64 + 16 = 1232; 1232 >> 4 is 77, and four bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Line breaks are not in used; "A===" has length four but fails on pad.
  if (used % 4 != 0 || pad > 2) return common::fail(fmt::format("illegal base64 data at input byte {}", s.size()));
  return out;
}

}  // namespace jsonb
