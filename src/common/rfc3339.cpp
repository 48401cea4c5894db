/*
 * Converts wall-clock times to RFC 3339 text and back, working on whole seconds since 1970 plus a
 * nanosecond remainder. Both directions count days through daysSince1970: formatting uses it to
 * find the local offset, parsing to turn the written fields into seconds. Neither keeps any state
 * of its own.
 */
#include "common/rfc3339.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "common/fs.h"
#include "common/gotext.h"

namespace cvagent {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian); a day past the month's end
// runs on into the next month.
int64_t daysSince1970(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  const sys_days first = year(static_cast<int>(y)) / month(m) / day(1);
  return first.time_since_epoch().count() + static_cast<int64_t>(d) - 1;
}

}  // namespace

std::string FormatRFC3339Nano(WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before 1970 gives secs 0 and frac -1, which becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::tm tm = LocalTime(static_cast<std::time_t>(secs));
  // The offset is the local calendar read back as if it were UTC.
  const int64_t localSecs = daysSince1970(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // Two hours ahead of UTC, second 0 reads 02:00 locally, so localSecs is 7200 and so is the
  // offset.
  const int64_t offset = localSecs - secs;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns is "005000000", trimmed to ".005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is written separately, so the divisions see a positive number: -12600 gives
    // "-03:30".
    const int64_t a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("cannot parse {} as an RFC 3339 time", Quote(s))); };
  // Reads exactly `len` digits at `pos`; a sign, a space or the end of the text makes it fail.
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes first because the fixed positions below are indexed directly. The
  // shortest valid text is 19 characters plus "Z".
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read past but dropped, so the fraction is truncated, not
      // rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives 25 with two digits, then seven tens make
    // 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t secs =
      daysSince1970(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; anything else would overflow.
  if (secs <= -9223372036 || secs >= 9223372036) return bad();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

}  // namespace cvagent
