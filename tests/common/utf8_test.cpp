// The one UTF-8 rule every reader and writer of text uses.

#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace cvagent::utf8 {
namespace {

// Each row gives the first character Decode finds in the input. A malformed sequence yields width
// 1 however many bytes it spans, so a reader steps over one byte and tries again; empty input
// yields width 0, on which a loop that advances by width would stand still.
TEST(Utf8Test, DecodeIsStrict) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\xC2\xA0", 0xA0, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is a character
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", kReplacement, 1, false},          // over-long NUL
      {"\xC1\xA1", kReplacement, 1, false},          // over-long 'a'
      {"\xE0\x80\xAF", kReplacement, 1, false},      // over-long '/'
      {"\xF0\x80\x80\xAF", kReplacement, 1, false},  // over-long '/'
      {"\xED\xA0\x80", kReplacement, 1, false},      // surrogate
      {"\xED\xBF\xBF", kReplacement, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      {"\xF8\x80\x80\x80\x80", kReplacement, 1, false},
      {"\x80", kReplacement, 1, false},  // lone continuation
      {"\xE2\x82", kReplacement, 1, false},  // cut short
      {"\xE2\x28\xA1", kReplacement, 1, false},
      {"", kReplacement, 0, false},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.in);
    EXPECT_EQ(d.rune, c.rune) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << ::testing::PrintToString(c.in);
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.in);
    // Empty text is left out because the two functions differ on it: Decode has no character to
    // give and reports invalid, while Valid accepts it, as checked below.
    if (!c.in.empty()) {
      EXPECT_EQ(Valid(c.in), c.valid) << ::testing::PrintToString(c.in);
    }
  }
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("plain \xD0\x9F\xD1\x80\xD0\xB8 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(Valid("ok \xC0\x80 ok"));
}

TEST(Utf8Test, RepairedReplacesEachBadByte) {
  // The cut-short E2 82 becomes two replacements: E2 fails with width 1, then 82 fails as a lone
  // continuation byte. The literals are split because "\x82b" would be read as one longer hex
  // escape.
  EXPECT_EQ(Repaired("a\xE2\x82" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(Repaired("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Repaired("\xD0\x9F\xFF"), "\xD0\x9F\xEF\xBF\xBD");
  EXPECT_EQ(Repaired("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(Utf8Test, AppendWritesOnlyCharacters) {
  // These are the edges of the encoded lengths: up to 0x7F takes one byte, from 0x80 two, from
  // 0x800 three, from 0x10000 four.
  for (const char32_t c : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                           char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                           char32_t{0x10FFFF}}) {
    std::string s;
    Append(s, c);
    const Decoded d = Decode(s);
    EXPECT_TRUE(d.valid) << static_cast<uint32_t>(c);
    EXPECT_EQ(d.rune, c);
    EXPECT_EQ(d.width, s.size());
  }
  // The first and last surrogates and the first value past 0x10FFFF are written as U+FFFD, so
  // Append cannot make text that Valid refuses.
  for (const char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    Append(s, c);
    EXPECT_EQ(s, "\xEF\xBF\xBD") << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace cvagent::utf8
