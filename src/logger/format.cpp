/*
 * Turns one log record into a single finished line, either a JSON object or space-separated
 * key=value text. encodeRecord writes time, level and message first, then the handle's attributes
 * and then those of the call, visiting each value by its variant type. The JSON path escapes
 * strings, while the text path quotes a string only when needsQuoting finds something that would
 * blur the field borders or not be visible. There is no shared state; the helpers append to the
 * string that encodeRecord owns.
 */
#include <cmath>
#include <ctime>
#include <type_traits>

#include "common/gofmt.h"
#include "common/json/forms.h"
#include "logger/sink.h"

namespace logger {

namespace {

// Appends "+08:00", "-05:30" or "Z".
void appendZone(std::string& out, long offsetSeconds) {
  if (offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  // The sign is taken off first, because dividing a negative offset would put a minus into both
  // parts. For -19800, a is 19800, giving 5 hours and 330 % 60 = 30 minutes.
  char sign = offsetSeconds < 0 ? '-' : '+';
  long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

std::string formatRecordTime(std::chrono::system_clock::time_point t, RecordForm form) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1.5 s gives secs -1 and
  // frac -500000000, corrected to -2 and +500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The _r form fills a caller-owned buffer, so threads logging at once do not overwrite each
  // other's time. It also sets tm_gmtoff, used below for the zone.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (form == RecordForm::Text) {
    // Milliseconds are cut, not rounded: 7999999 ns gives .007.
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 becomes 005000000 and is trimmed to
    // .005. Since frac is not zero, the trimming stops before the string is empty.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  appendZone(out, tm.tm_gmtoff);
  return out;
}

}  // namespace logger

namespace logger {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an
// invalid sequence, and sets len to the bytes consumed (1 when invalid).
long decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int n = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  len = 1;
  if (n == 0 || i + n > s.size()) return -1;
  // The mask keeps the payload bits of the lead byte, 0x1F for two bytes. C3 A9 gives 3, then 3 <<
  // 6 | 0x29 = 0xE9.
  long r = b0 & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above 0x10FFFF; E0 80 80, for example, decodes
  // to 0, which is below 0x800.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  len = n;
  return r;
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so that the key is visibly followed by a value.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not cause quoting, so C:\logs is written bare.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len = 0;
    long r = decodeRune(s, i, len);
    // Every space other than ' ' is also not printable, so one test covers
    // both: what a reader could not see or that would break the line.
    if (r < 0 || !gofmt::isPrintRune(static_cast<char32_t>(r))) return true;
    i += len;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    out += gofmt::quote(s);
  else
    out += s;
}

void appendJsonValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          jsonw::appendJsonString(out, x, false);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x))
            jsonw::appendJsonFloat(out, x);
          else  // JSON has no form for these; say so rather than break the line
            jsonw::appendJsonString(out, "!ERROR:json: unsupported value: " + gofmt::floatV(x), false);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          // Inserted without checks or escaping, so it must be one complete JSON value without
          // line breaks, or the whole record becomes unreadable.
          out += x.json;
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

void appendTextValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendTextString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += gofmt::formatFloat(x, 'g', -1);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          // Uses the readable text, not the JSON, and quotes it like any other string.
          appendTextString(out, x.text);
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

void appendJsonAttrs(std::string& out, const Attrs& attrs) {
  for (const auto& a : attrs) {
    // The comma comes before each attribute, which works because the object already holds time,
    // level and msg. Keys are not checked for repeats.
    out += ',';
    jsonw::appendJsonString(out, a.key, false);
    out += ':';
    appendJsonValue(out, a.value);
  }
}

void appendTextAttrs(std::string& out, const Attrs& attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    // Keys go through the same quoting as values, so a space or equals sign in a key cannot split
    // the field.
    appendTextString(out, a.key);
    out += '=';
    appendTextValue(out, a.value);
  }
}

}  // namespace

std::string encodeRecord(RecordForm form, std::chrono::system_clock::time_point t, RecordLevel level,
                         std::string_view msg, const Attrs& handle, const Attrs& extra) {
  std::string out;
  out.reserve(128 + msg.size());
  if (form == RecordForm::Json) {
    // Time and level need no escaping: they consist of digits, fixed punctuation and the names
    // from levelName.
    out += "{\"time\":\"";
    out += formatRecordTime(t, form);
    out += "\",\"level\":\"";
    out += levelName(level);
    out += "\",\"msg\":";
    jsonw::appendJsonString(out, msg, false);
    appendJsonAttrs(out, handle);
    appendJsonAttrs(out, extra);
    out += "}\n";
  } else {
    out += "time=";
    out += formatRecordTime(t, form);
    out += " level=";
    out += levelName(level);
    out += " msg=";
    appendTextString(out, msg);
    appendTextAttrs(out, handle);
    appendTextAttrs(out, extra);
    out += '\n';
  }
  return out;
}

}  // namespace logger
