/*
 * Checks that DecodeCP866 returns valid UTF-8 unchanged and otherwise maps the input byte by byte
 * from code page 866.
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
  // In the truncated case 0xD0 opens a two-byte UTF-8 sequence that never ends, so it is read as
  // the code page's box character.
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

}  // namespace
}  // namespace cvagent
