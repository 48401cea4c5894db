#include "common/bwlimit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/gotext.h"

namespace cvagent {

BwTimetable uploadLimitSetting;
BwTimetable downloadLimitSetting;

namespace {

constexpr int kMinutesPerDay = 24 * 60;
// Far beyond any link; keeps the byte count and the bucket's arithmetic exact.
constexpr double kMaxRate = 1e15;

constexpr const char* kRateForms = "a number with B, K, M or G, or off";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<BytesPerSecond> parseRate(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Error(fmt::format("{} is not a rate ({}){}", Quote(text), kRateForms, why));
  };
  if (text.find(':') != std::string_view::npos) {
    return bad(
        ": a pair of rates is not taken here, UPLOAD_LIMIT and DOWNLOAD_LIMIT are set "
        "apart");
  }
  if (lower(text) == "off") return BytesPerSecond{0};
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  const size_t whole = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t frac = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == frac) return bad("");
  }
  if (whole == 0) return bad("");
  const std::string number(text.substr(0, i));
  std::string suffix = lower(text.substr(i));
  double unit = 1024;  // a bare number is KiB, as rclone reads it
  if (!suffix.empty()) {
    const char letter = suffix[0];
    std::string rest = suffix.substr(1);
    switch (letter) {
      case 'b':
        unit = 1;
        break;
      case 'k':
        unit = 1024.0;
        break;
      case 'm':
        unit = 1024.0 * 1024;
        break;
      case 'g':
        unit = 1024.0 * 1024 * 1024;
        break;
      default:
        return bad("");
    }
    if (letter != 'b') {
      if (!rest.empty() && rest[0] == 'i') rest.erase(0, 1);
      if (rest == "b") rest.clear();
    }
    if (!rest.empty()) return bad("");
  }
  const double value = std::strtod(number.c_str(), nullptr) * unit;
  if (!std::isfinite(value) || value > kMaxRate) return bad(": it is too large");
  if (value == 0) return BytesPerSecond{0};
  if (value < 1) return bad(": it is below one byte per second");
  return static_cast<BytesPerSecond>(std::llround(value));
}

// -1 for a name that is not a weekday.
int weekday(std::string_view name) {
  static const char* const kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                      "thursday", "friday", "saturday"};
  const std::string n = lower(name);
  for (int d = 0; d < 7; ++d) {
    const std::string full = kDays[d];
    if (n == full || n == full.substr(0, 3)) return d;
  }
  return -1;
}

// "HH:MM" (the hour may have one digit): minutes after midnight, or -1.
int timeOfDay(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) {
    return -1;
  }
  int h = 0, m = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == colon) continue;
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return -1;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (t[i] - '0');
  }
  if (h > 23 || m > 59) return -1;
  return h * 60 + m;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool BwTimetable::Unlimited() const {
  return std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.rate == 0; });
}

BytesPerSecond BwTimetable::RateAt(int minuteOfWeek) const {
  if (entries.empty()) return 0;
  // The latest entry at or before the moment; before the week's first, the week's last.
  const Entry* found = &entries.back();
  for (const Entry& e : entries) {
    if (e.minuteOfWeek > minuteOfWeek) break;
    found = &e;
  }
  return found->rate;
}

BytesPerSecond BwTimetable::RateAt(WallTime when) const {
  if (entries.size() < 2) return entries.empty() ? 0 : entries[0].rate;
  const std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(when));
  return RateAt(tm.tm_wday * kMinutesPerDay + tm.tm_hour * 60 + tm.tm_min);
}

Result<BwTimetable> ParseBwTimetable(std::string_view text) {
  BwTimetable table;
  table.text = TrimSpace(text);
  const std::vector<std::string_view> parts = fields(text);
  if (parts.empty()) return table;
  if (parts.size() == 1 && parts[0].find(',') == std::string_view::npos) {
    auto rate = parseRate(parts[0]);
    if (!rate) return rate.error();
    if (*rate != 0) table.entries.push_back({0, *rate});
    return table;
  }
  std::set<int> starts;
  for (std::string_view part : parts) {
    const auto bad = [&](std::string_view why) {
      return Error(fmt::format("{} is not a timetable entry: {}", Quote(part), why));
    };
    const size_t comma = part.find(',');
    if (comma == std::string_view::npos) {
      return bad("an entry is a time, a comma and a rate, like 08:00,4M or Mon-08:00,4M");
    }
    std::string_view when = part.substr(0, comma);
    int day = -1;
    if (const size_t dash = when.find('-'); dash != std::string_view::npos) {
      day = weekday(when.substr(0, dash));
      if (day < 0) return bad("the day is not a weekday (Mon to Sun)");
      when = when.substr(dash + 1);
    }
    const int minute = timeOfDay(when);
    if (minute < 0) return bad("the time is not HH:MM between 00:00 and 23:59");
    auto rate = parseRate(part.substr(comma + 1));
    if (!rate) return rate.error();
    for (int d = 0; d < 7; ++d) {
      if (day >= 0 && d != day) continue;
      const int at = d * kMinutesPerDay + minute;
      if (!starts.insert(at).second) return bad("another entry already starts at the same time");
      table.entries.push_back({at, *rate});
    }
  }
  std::sort(table.entries.begin(), table.entries.end(),
            [](const BwTimetable::Entry& a, const BwTimetable::Entry& b) {
              return a.minuteOfWeek < b.minuteOfWeek;
            });
  return table;
}

std::string FormatRate(BytesPerSecond rate) {
  if (rate <= 0) return "off";
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  double v = static_cast<double>(rate);
  int u = 0;
  while (u < 3 && v >= 1024) {
    v /= 1024;
    ++u;
  }
  std::string n = fmt::format("{:.2f}", v);
  while (n.back() == '0') n.pop_back();
  if (n.back() == '.') n.pop_back();
  return n + " " + kUnits[u];
}

const BwTimetable& LimitSetting(TransferDirection dir) {
  return dir == TransferDirection::kUpload ? uploadLimitSetting : downloadLimitSetting;
}

TokenBucket::TokenBucket(Clock& clock, RateFn rate, Duration burst)
    : clock_(clock), rate_(std::move(rate)), burst_(burst) {}

Duration TokenBucket::Reserve(int64_t bytes) {
  const BytesPerSecond rate = rate_();
  std::lock_guard<std::mutex> lock(mu_);
  const TimePoint now = clock_.Now();
  if (rate <= 0) {
    // Nothing saved up while unlimited: a limit that starts again starts from empty.
    tokens_ = 0;
    last_ = now;
    started_ = true;
    return Duration::zero();
  }
  const double r = static_cast<double>(rate);
  if (started_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(tokens_ + r * seconds, r * std::chrono::duration<double>(burst_).count());
  } else {
    // A new bucket starts empty, never with a burst.
    tokens_ = 0;
    started_ = true;
  }
  last_ = now;
  tokens_ -= static_cast<double>(bytes);
  if (tokens_ >= 0) return Duration::zero();
  // The caller passes once everything taken so far is paid for.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / r));
}

void TokenBucket::Take(int64_t bytes) {
  const Duration wait = Reserve(bytes);
  if (wait > Duration::zero()) clock_.SleepFor(wait);
}

namespace bwlimit_detail {
TokenBucket* gShareBucketForTest = nullptr;
}  // namespace bwlimit_detail

TokenBucket& ShareBucket(TransferDirection dir) {
  if (bwlimit_detail::gShareBucketForTest != nullptr) return *bwlimit_detail::gShareBucketForTest;
  // Never destroyed: copies may still run while the process ends.
  static TokenBucket* up = new TokenBucket(
      SystemClock(), [] { return uploadLimitSetting.RateAt(SystemClock().WallNow()); });
  static TokenBucket* down = new TokenBucket(
      SystemClock(), [] { return downloadLimitSetting.RateAt(SystemClock().WallNow()); });
  return dir == TransferDirection::kUpload ? *up : *down;
}

}  // namespace cvagent
