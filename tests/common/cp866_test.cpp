/*
 * Checks a decoder that keeps structurally valid UTF-8 as it is and otherwise reads the whole
 * input as code page 866, and the validity test for that structure.
 */
#include "common/cp866.h"

#include <gtest/gtest.h>

namespace cvagent {
namespace {

TEST(CP866Test, Decoding) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "pg_dump: error: connection failed\r\n", "pg_dump: error: connection failed\r\n"},
      {"utf8 kept", "Привет", "Привет"},
      {"cp866 word", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {"box drawing and symbols", "\xB0\xC4\xDB\xF0\xF1\xFC\xFF", "░─█Ёё№\u00A0"},
      // One stray byte makes the whole input code page 866, earlier UTF-8 included.
      {"mixed", "\xD0\x9F\xFF", "╨Я\u00A0"},
      {"truncated sequence", "ok \xD0", "ok ╨"},
      {"lone continuation", "\x80", "А"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCP866(c.in), c.want) << c.name;
}

TEST(CP866Test, StructuralValidity) {
  EXPECT_TRUE(isValidUTF8(""));
  EXPECT_TRUE(isValidUTF8("\xF0\x9F\x98\x80"));  // four-byte form
  EXPECT_TRUE(isValidUTF8("\xC0\x80"));          // over-long, structure only
  EXPECT_TRUE(isValidUTF8("\xED\xA0\x80"));      // surrogate, structure only
  // 0xF8 would open a five-byte form, which is refused even with well-formed continuation bytes.
  EXPECT_FALSE(isValidUTF8("\xF8\x80\x80\x80\x80"));
  EXPECT_FALSE(isValidUTF8("\xE2\x82"));
  // After 0xE2 a byte from 0x80 to 0xBF must follow; 0x28 is outside that range.
  EXPECT_FALSE(isValidUTF8("\xE2\x28\xA1"));
}

}  // namespace
}  // namespace cvagent
