#include "common/json/forms.h"

#include <charconv>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/gofmt.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace jsonw {

namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII but the
// quote, the backslash and, when HTML is escaped, < > &.
bool plain(unsigned char c, bool escapeHTML) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'));
}

// The end of the run of plain bytes that starts at `i`. Device-log lines are
// kilobytes of mostly plain text: sixteen bytes are looked at a time.
size_t plainRunEnd(std::string_view s, size_t i, bool escapeHTML) {
#ifdef __SSE2__
  const __m128i below = _mm_set1_epi8(0x20);  // signed: also every byte from 0x80
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, below),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (escapeHTML)
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                                   _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]), escapeHTML)) ++i;
  return i;
}
}  // namespace

void appendJsonString(std::string& out, std::string_view s, bool escapeHTML) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendJsonStringContent(out, s, escapeHTML);
  out.push_back('"');
}

void appendJsonStringContent(std::string& out, std::string_view s, bool escapeHTML) {
  // Characters that stand for themselves are copied in runs, not one by one:
  // device-log lines are mostly such text.
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = plainRunEnd(s, i, escapeHTML);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        common::appendHex(out, std::span(&c, 1));
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = common::utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

void appendJsonFloat(std::string& out, double v, int bitSize) {
  double a = std::fabs(v);
  // Fast path for the common float64 readings: below 1e15 the shortest
  // fixed-notation text of the standard library is the same text Go writes
  // (every integer digit is significant there), and it needs no temporaries.
  if (bitSize == 64 && a >= 1e-6 && a < 1e15) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  char fmt = 'f';
  if (a != 0) {
    if (bitSize == 32) {
      float f = static_cast<float>(a);
      if (f < 1e-6f || f >= 1e21f) fmt = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      fmt = 'e';
    }
  }
  std::string s = gofmt::formatFloat(v, fmt, -1, bitSize);
  if (fmt == 'e') {
    // encoding/json writes e-7, not e-07.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

bool appendFloat(std::string& out, double v, int bits) {
  if (!std::isfinite(v)) return false;
  appendJsonFloat(out, v, bits);
  return true;
}

common::Error unsupportedFloat(double v, int bits) {
  std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  (void)bits;
  return common::Error("json: unsupported value: " + text);
}

}  // namespace jsonw
