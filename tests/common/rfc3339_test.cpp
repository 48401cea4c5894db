// Times in queue files.

#include "common/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

namespace cvagent {
namespace {

using namespace std::chrono_literals;

TEST(RFC3339Test, RoundTripAndForms) {
  // The fraction is a whole number of 100 ns steps, so clocks with that tick hold it exactly;
  // coarser ones are cut by the cast before the comparison.
  const WallTime t{std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456700))};
  auto back = ParseRFC3339(FormatRFC3339Nano(t));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(FormatRFC3339Nano(t).find("0000"), std::string::npos);
  auto z = ParseRFC3339("2023-11-14T22:13:20Z");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*z), 1700000000);
  auto off = ParseRFC3339("2023-11-15T01:13:20.5+03:00");
  ASSERT_TRUE(off.ok());
  // 01:13:20.5 at +03:00 is 22:13:20.5 UTC on the day before, half a second past the previous
  // value.
  EXPECT_EQ(*off, WallTime(std::chrono::seconds(1700000000)) + 500ms);
  for (const char* bad : {"", "2023-11-14", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20+0300", "x023-11-14T22:13:20Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// The calendar: leap days, a day past the month's end (as before), the far ends of the range.
TEST(RFC3339Test, Calendar) {
  const auto secs = [](const char* text) {
    auto t = ParseRFC3339(text);
    EXPECT_TRUE(t.ok()) << text;
    // Falls back to 0 after the failure has been recorded.
    return t ? std::chrono::system_clock::to_time_t(*t) : 0;
  };
  EXPECT_EQ(secs("2024-02-29T00:00:00Z"), 1709164800);
  // February 2023 has 28 days, so day 31 runs three days into March.
  EXPECT_EQ(secs("2023-02-31T00:00:00Z"), secs("2023-03-03T00:00:00Z"));
  // 2000 is a leap year because 400 divides it; 1900 is not.
  EXPECT_EQ(secs("2000-03-01T00:00:00Z") - secs("2000-02-28T00:00:00Z"), 2 * 86400);
  EXPECT_EQ(secs("1900-03-01T00:00:00Z") - secs("1900-02-28T00:00:00Z"), 86400 * 1);
  EXPECT_EQ(secs("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(secs("1969-12-31T23:59:59Z"), -1);
}

}  // namespace
}  // namespace cvagent
