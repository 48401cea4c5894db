#include "common/bwlimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace cvagent {
namespace {

constexpr BytesPerSecond K = 1024, M = 1024 * 1024;
constexpr int kDay = 24 * 60;
enum Day { kSun, kMon, kTue, kWed, kThu, kFri, kSat };
constexpr int at(int day, int h, int m) { return day * kDay + h * 60 + m; }

TEST(BwTimetableTest, FormsAndTheirRates) {
  struct Probe {
    int minute;
    BytesPerSecond rate;
  };
  struct Case {
    const char* text;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"", {{at(kMon, 9, 0), 0}}},
      {"off", {{0, 0}, {at(kSat, 23, 59), 0}}},
      {"OFF", {{0, 0}}},
      {"0", {{0, 0}}},
      {"10M", {{0, 10 * M}, {at(kWed, 12, 0), 10 * M}}},
      {"  512  ", {{0, 512 * K}}},  // bare numbers are KiB, as with rclone
      {"1.5M", {{0, 3 * M / 2}}},
      {"100B", {{0, 100}}},
      {"2KiB", {{0, 2 * K}}},
      {"3Mi", {{0, 3 * M}}},
      {"1g", {{0, 1024 * M}}},
      // Daily entries; before the day's first entry the previous day's last one holds.
      {"08:00,4M 18:00,off",
       {{at(kMon, 7, 59), 0},
        {at(kMon, 8, 0), 4 * M},
        {at(kMon, 17, 59), 4 * M},
        {at(kMon, 18, 0), 0},
        {at(kSun, 0, 0), 0},
        {at(kSun, 8, 30), 4 * M}}},
      {"18:00,off 8:00,4M", {{at(kTue, 8, 0), 4 * M}, {at(kTue, 18, 0), 0}}},
      // Weekday entries; the week's last runs on into the next week.
      {"Mon-08:00,512k Sat-00:00,off",
       {{at(kSun, 12, 0), 0},
        {at(kMon, 7, 59), 0},
        {at(kMon, 8, 0), 512 * K},
        {at(kFri, 23, 59), 512 * K},
        {at(kSat, 0, 0), 0}}},
      {"monday-08:00,1M 12:00,2M",
       {{at(kMon, 8, 0), 1 * M},
        {at(kMon, 12, 0), 2 * M},
        {at(kTue, 0, 0), 2 * M},
        {at(kSun, 11, 59), 2 * M}}},
      {"Sat-00:00,off Sun-23:59,1M", {{at(kSun, 23, 59), M}, {at(kMon, 0, 0), M}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseBwTimetable(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    for (const Probe& p : c.probes) {
      EXPECT_EQ(t->RateAt(p.minute), p.rate) << "minute of week " << p.minute;
    }
  }
  EXPECT_TRUE(ParseBwTimetable("off")->Unlimited());
  EXPECT_TRUE(ParseBwTimetable("08:00,off 18:00,0")->Unlimited());
  EXPECT_FALSE(ParseBwTimetable("08:00,off 18:00,1M")->Unlimited());
}

TEST(BwTimetableTest, BadFormsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"10MB/s", "\"10MB/s\" is not a rate"},
      {"fast", "\"fast\" is not a rate"},
      {"-1M", "is not a rate"},
      {"1e3M", "is not a rate"},
      {".5M", "is not a rate"},
      {"5.M", "is not a rate"},
      {"10T", "is not a rate"},
      {"4M:1M", "a pair of rates is not taken here"},
      {"08:00,4M:1M", "a pair of rates"},
      {"0.0000001", "below one byte per second"},
      {"99999999999G", "too large"},
      {"08:00", "\"08:00\" is not a rate"},
      {"08:00,4M 18:00", "\"18:00\" is not a timetable entry"},
      {"10M 20M", "\"10M\" is not a timetable entry"},
      {"08:00;4M", "is not a rate"},
      {"24:00,1M", "the time is not HH:MM"},
      {"08:60,1M", "the time is not HH:MM"},
      {"8:0,1M", "the time is not HH:MM"},
      {"108:00,1M", "the time is not HH:MM"},
      {",4M", "the time is not HH:MM"},
      {"08:00,", "\"\" is not a rate"},
      {"Xyz-08:00,1M", "the day is not a weekday"},
      {"-08:00,1M", "the day is not a weekday"},
      {"08:00,4M 08:00,off", "another entry already starts at the same time"},
      {"Mon-08:00,4M 08:00,off", "another entry already starts at the same time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseBwTimetable(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_THAT(t.error().Message(), ::testing::HasSubstr(c.says));
  }
}

TEST(BwTimetableTest, LocalTimeOfAWallClock) {
  auto t = ParseBwTimetable("08:00,4M 18:00,off");
  ASSERT_TRUE(t);
  // Noon and midnight of one local day, whatever the machine's zone.
  std::tm noon{};
  noon.tm_year = 2027 - 1900;
  noon.tm_mon = 0;
  noon.tm_mday = 4;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  std::tm night = noon;
  night.tm_hour = 23;
  EXPECT_EQ(t->RateAt(std::chrono::system_clock::from_time_t(std::mktime(&noon))), 4 * M);
  EXPECT_EQ(t->RateAt(std::chrono::system_clock::from_time_t(std::mktime(&night))), 0);
}

TEST(BwTimetableTest, FormatRate) {
  EXPECT_EQ(FormatRate(0), "off");
  EXPECT_EQ(FormatRate(100), "100 B/s");
  EXPECT_EQ(FormatRate(512 * K), "512 KiB/s");
  EXPECT_EQ(FormatRate(3 * M / 2), "1.5 MiB/s");
  EXPECT_EQ(FormatRate(10 * M), "10 MiB/s");
}

// Steps on a fake clock: move the clock, take some bytes, and the wait the bucket asks for.
TEST(TokenBucketTest, WaitsFollowTheRate) {
  struct Step {
    int64_t advanceMs;
    int64_t bytes;
    int64_t waitMs;
  };
  struct Case {
    const char* name;
    BytesPerSecond rate;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a new bucket starts empty", M, {{0, M, 1000}}},
      {"takes queue up behind each other", M, {{0, M / 2, 500}, {0, M / 2, 1000}, {0, M, 2000}}},
      {"time pays the debt",
       M,
       {{0, M, 1000}, {1000, M, 1000}, {3000, M / 10, 0}, {0, M / 10, 100}}},
      {"idle time saves at most the burst", M, {{0, 0, 0}, {100000, M / 10, 0}, {0, M / 10, 100}}},
      {"a piece larger than the burst still passes", 1000, {{0, 5000, 5000}, {5000, 1, 1}}},
      {"no limit never waits", 0, {{0, 1 << 30, 0}, {0, 1 << 30, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const BytesPerSecond rate = c.rate;
    TokenBucket bucket(clock, [rate] { return rate; });
    for (const Step& s : c.steps) {
      clock.Advance(std::chrono::milliseconds(s.advanceMs));
      const Duration wait = bucket.Reserve(s.bytes);
      const double ms = std::chrono::duration<double, std::milli>(wait).count();
      EXPECT_NEAR(ms, static_cast<double>(s.waitMs), 1.0);
    }
  }
}

// Four copies sharing one bucket, simulated on the fake clock: whatever the order of their
// pieces, no 10-second window carries more than the rate allows (plus the burst), and a
// lower rate from the timetable holds from the next piece on.
TEST(TokenBucketTest, ParallelCopiesShareTheLimit) {
  FakeClock clock;
  BytesPerSecond rate = 10 * M;
  TokenBucket bucket(clock, [&rate] { return rate; });
  const TimePoint start = clock.Now();
  const int64_t pieces[4] = {1 << 20, 256 << 10, 64 << 10, 3 << 20};
  TimePoint ready[4] = {start, start, start, start};
  std::vector<std::pair<double, int64_t>> passed;  // seconds since start, bytes
  const TimePoint change = start + std::chrono::seconds(60);
  while (true) {
    const int next = static_cast<int>(std::min_element(ready, ready + 4) - ready);
    if (ready[next] >= start + std::chrono::seconds(120)) break;
    if (ready[next] > clock.Now()) clock.Advance(ready[next] - clock.Now());
    if (clock.Now() >= change) rate = 2 * M;
    const Duration wait = bucket.Reserve(pieces[next]);
    ready[next] = clock.Now() + wait;
    passed.emplace_back(std::chrono::duration<double>(ready[next] - start).count(), pieces[next]);
  }
  const auto bytesIn = [&](double from, double to) {
    int64_t sum = 0;
    for (const auto& [t, b] : passed) {
      if (t >= from && t < to) sum += b;
    }
    return sum;
  };
  for (double from = 0; from + 10 <= 120; from += 0.5) {
    SCOPED_TRACE(from);
    // Ten seconds at the rate, the burst, and the one piece whose time was paid just before
    // the window; windows across the change at the higher rate.
    const double windowRate = from >= 65 ? 2.0 * M : 10.0 * M;
    const double allowed = windowRate * 10.1 + 3 * M + 1;
    EXPECT_LE(static_cast<double>(bytesIn(from, from + 10)), allowed);
  }
  // And the copies were not held back below the limit either.
  EXPECT_GE(static_cast<double>(bytesIn(0, 60)), 10.0 * M * 59);
  EXPECT_GE(static_cast<double>(bytesIn(62, 120)), 2.0 * M * 55);
}

}  // namespace
}  // namespace cvagent
