/*
 * Converts between RFC 3339 text and a UTC moment paired with a zone offset. The moment does not
 * depend on the offset: formatWith adds the offset just before splitting the time into calendar
 * fields, and parse subtracts it once the text is read. Two Timestamps for the same moment with
 * different offsets therefore compare unequal. Bad text is reported through the Result.
 */
#include "host/entity/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace entity {

using namespace std::chrono;

Timestamp Timestamp::now() {
  auto t = time_point_cast<nanoseconds>(system_clock::now());
  std::time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  std::tm tm{};
  // Fills the caller's tm, not a shared static one, and sets tm_gmtoff to the offset in force at
  // that moment, daylight saving included.
  localtime_r(&secs, &tm);
  return Timestamp{t, static_cast<int32_t>(tm.tm_gmtoff)};
}

Timestamp Timestamp::fromUnix(sys_time<nanoseconds> t, int32_t offsetSeconds) { return Timestamp{t, offsetSeconds}; }

namespace {

std::string formatWith(const Timestamp& ts, bool fraction) {
  auto local = ts.time + seconds(ts.offsetSeconds);
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: one second
  // before the epoch becomes day -1 at 23:59:59.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = duration_cast<nanoseconds>(tod - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (fraction && ns != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 50 ms is "050000000"
    // and prints as ".05".
    std::string f = fmt::format("{:09}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (ts.offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = ts.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that / and % work on a non-negative number: -12600 gives 3
    // and 30, printed "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads exactly n ASCII digits and takes no sign or space. The length is checked first, so callers
// may pass a position past the end; after a false return, out may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string Timestamp::formatRFC3339() const { return formatWith(*this, false); }
std::string Timestamp::formatRFC3339Nano() const { return formatWith(*this, true); }

common::Result<Timestamp> Timestamp::parse(std::string_view s) {
  auto bad = [&] { return common::fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid form", s)); };
  int y, mo, d, h, mi, se;
  // The order matters: digits checks its own bounds, and the size test must come before s[4] is
  // read. Twenty is the 19 characters up to the seconds plus at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, so the fraction is cut and not rounded.
      if (n < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" leaves ns = 5 and n = 1, and eight more steps
    // give 500000000.
    for (; n < 9; ++n) ns *= 10;
  }
  int off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    // "+08:00" gives 28800. Local time is ahead of UTC by this much, so it is subtracted below.
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses text left over after the zone and dates such as 30 February. A leap second written as
  // 60 is refused too.
  if (pos != s.size() || !ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // The moment is held in 64-bit nanoseconds (the years 1678 to 2262): a
  // text outside them would wrap around into another moment, so it is
  // refused. Checked in seconds, for the moment and for its local time.
  const auto localSeconds = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  // Works out to 9223372035. The second held back leaves room for the fraction added at the end.
  constexpr int64_t kLimit = nanoseconds::max().count() / 1'000'000'000 - 1;
  const int64_t utc = localSeconds.time_since_epoch().count() - off;
  const int64_t local = localSeconds.time_since_epoch().count();
  if (utc < -kLimit || utc > kLimit || local < -kLimit || local > kLimit)
    return common::fail(fmt::format("parsing time \"{}\" as RFC 3339: year out of range", s));
  return Timestamp{sys_time<nanoseconds>(localSeconds) + nanoseconds{ns} - seconds(off), off};
}

}  // namespace entity
