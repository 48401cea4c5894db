#pragma once
// Bandwidth limits: the timetable form the limit keys take (a rate, "off", or rates by time of
// day and weekday), and the one token bucket through which the agent's own copies to shares
// pass, so that parallel copies share the limit instead of each getting it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace cvagent {

// A rate in bytes per second; 0 means no limit.
using BytesPerSecond = int64_t;

struct BwTimetable {
  // One entry: from `minuteOfWeek` on (0 = Sunday 00:00) the rate is `rate`, until the next
  // entry; the last entry of the week runs on into the first.
  struct Entry {
    int minuteOfWeek = 0;
    BytesPerSecond rate = 0;
  };
  // Sorted by time; empty means no limit at all.
  std::vector<Entry> entries;
  // The text it was read from, blanks at the ends removed (for log lines).
  std::string text;

  // True when no entry ever limits (the key unset, "off", or only "off" entries).
  bool Unlimited() const;
  // The rate at `minuteOfWeek` (0..10079).
  BytesPerSecond RateAt(int minuteOfWeek) const;
  // The rate at the local time of `when`.
  BytesPerSecond RateAt(WallTime when) const;
};

// Reads a limit: "10M", "512k", "off", "08:00,4M 18:00,off", "Mon-08:00,512k Sat-00:00,off".
// A rate is a number (fractions allowed) with an optional suffix B, K, M or G (any letter
// case, "KiB", "Mi" and the like too); a bare number counts in KiB, as with rclone; 0 and
// "off" mean no limit. Entries without a weekday hold for every day. The error says what is
// wrong, without the key's name.
Result<BwTimetable> ParseBwTimetable(std::string_view text);

// "10 MiB/s", "512 KiB/s", "off": for log lines and messages.
std::string FormatRate(BytesPerSecond rate);

// The limit settings, filled once at start-up from UPLOAD_LIMIT and DOWNLOAD_LIMIT.
extern BwTimetable uploadLimitSetting;
extern BwTimetable downloadLimitSetting;

enum class TransferDirection { kUpload, kDownload };

// The process-wide setting of one direction.
const BwTimetable& LimitSetting(TransferDirection dir);

// A token bucket on an injected clock. Every caller asks before it writes a piece and waits
// until the pieces taken so far are paid for, so all callers together never pass more than
// the rate allows since the bucket was made, plus `burst` saved up while idle. A piece larger
// than the burst still passes, after the time it costs. The rate is asked anew on every call:
// a timetable's boundary takes effect at the next piece.
class TokenBucket {
 public:
  using RateFn = std::function<BytesPerSecond()>;
  TokenBucket(Clock& clock, RateFn rate, Duration burst = std::chrono::milliseconds(100));

  // Waits until `bytes` may pass. No limit: returns at once.
  void Take(int64_t bytes);
  // How long a caller must wait to take `bytes` now; reserves them. Take() is this plus the
  // wait on the clock.
  Duration Reserve(int64_t bytes);

 private:
  Clock& clock_;
  RateFn rate_;
  Duration burst_;
  std::mutex mu_;
  // Tokens are kept as bytes; negative while pieces already let through are being paid for.
  double tokens_ = 0;
  TimePoint last_{};
  bool started_ = false;
};

// The agent-wide bucket of one direction for copies to shares, on the system clock and the
// process-wide settings (or the one a test put in its place, for both directions).
TokenBucket& ShareBucket(TransferDirection dir);
namespace bwlimit_detail {
extern TokenBucket* gShareBucketForTest;
}  // namespace bwlimit_detail

}  // namespace cvagent
