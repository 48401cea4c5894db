/*
 * Checks the text helpers that reproduce Go's output exactly: string quoting, duration text, exit
 * status text and white space trimming. Each test passes literal cases through one function and
 * compares the whole result, so no state is carried from one test to the next. Quote also labels
 * the trimming cases, which keeps control bytes readable when one of them fails.
 */
#include "common/gotext.h"

#include <gtest/gtest.h>

#include <limits>

namespace cvagent {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// want holds the complete literal with its surrounding quotes, so an empty input expects two quote
// characters rather than nothing.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoQuoting) {
  // The row with a zero byte needs the std::string constructor with a length, as a plain literal
  // would end at the zero. Literals are split where a b follows a hex escape, because C++ would
  // take that b for one more hex digit.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\"Fran & Freddie's Diner\t\xe2\x98\xba\"",
       "\"\\\"Fran & Freddie's Diner\\t\xe2\x98\xba\\\"\""},
      // Printable Unicode stays as it is: Cyrillic, an emoji, a proper U+FFFD.
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
       "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\xb5", "\"\xc2\xb5\""},
      // Non-printable runes: C1 control, no-break space, soft hyphen, BOM, separators,
      // noncharacter, tag character, last code point.
      {"\xc2\x85", R"("\u0085")"},
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8, byte by byte: stray byte, overlong form, encoded surrogate, cut
      // sequence, beyond U+10FFFF.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"x\xe2\x82", R"("x\xe2\x82")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  // Below one second the value is given in ns, µs or ms, from there on in hours, minutes and
  // seconds, without trailing zeros in the fraction. Once a larger unit appears the smaller ones
  // stay: 10 minutes gives 10m0s. One minute plus 30500 ms gives 1m30.5s. The last two rows are
  // the int64 limits; the minimum has no positive counterpart, so negating it as a signed value
  // would overflow.
  const std::pair<Duration, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},
      {minutes(1) + milliseconds(30500), "1m30.5s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(10), "10m0s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(48), "48h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(ExitStatusTextTest, Words) {
  EXPECT_EQ(ExitStatusText(1), "exit status 1");
  EXPECT_EQ(ExitStatusText(0), "exit status 0");
  // The code is written as a signed decimal, so a negative status keeps its minus sign.
  EXPECT_EQ(ExitStatusText(-1073741819), "exit status -1073741819");
}

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  // Trimming goes by code points, not bytes: \xc2\x85 together is white space, while a lone \x85
  // is an invalid byte and has to stay.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x  y \r\n", "x  y"},
      // U+3000, U+00A0, U+0085, U+1680, U+2000, U+200A, U+202F, U+205F, U+2028, U+2029.
      {"\xe3\x80\x80\xc2\xa0\xc2\x85x\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a", "x"},
      {"\xe2\x80\xaf\xe2\x81\x9fx\xe2\x80\xa8\xe2\x80\xa9", "x"},
      // Zero-width space and a lone continuation byte are not white space.
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {" \x85x\x85 ", "\x85x\x85"},
      {" \xff ", "\xff"},
      // Cyrillic inside stays untouched.
      {" \xd0\x9f\xd1\x80 ", "\xd0\x9f\xd1\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << Quote(in);
}

}  // namespace
}  // namespace cvagent
