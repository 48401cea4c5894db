// The name fold against the system's own, for every letter the fold covers.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <vector>

#include "common/lowercase.h"

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR c);

namespace cvagent {
namespace {

struct Range {
  char32_t first, last;
};
// The ranges the fold covers.
constexpr Range kCovered[] = {{0x1, 0x17F}, {0x386, 0x3CE}, {0x400, 0x45F}};

TEST(CaseFoldWindowsTest, TableIsTheSystemsUpcase) {
  for (const Range& r : kCovered) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      const auto w = static_cast<WCHAR>(c);
      EXPECT_EQ(static_cast<char32_t>(RtlUpcaseUnicodeChar(w)), UpperPathRune(c))
          << std::hex << uint32_t(c);
      WCHAR buf[1] = {w};
      CharUpperBuffW(buf, 1);
      EXPECT_EQ(static_cast<char32_t>(buf[0]), UpperPathRune(c)) << std::hex << uint32_t(c);
    }
  }
}

// Any two covered letters are one name for the system's ordinal case-insensitive
// comparison exactly when their folds are equal.
TEST(CaseFoldWindowsTest, PairsCompareAsTheSystemCompares) {
  std::vector<char32_t> letters;
  for (const Range& r : kCovered) {
    for (char32_t c = r.first; c <= r.last; ++c) letters.push_back(c);
  }
  int mismatches = 0;
  for (char32_t a : letters) {
    for (char32_t b : letters) {
      const WCHAR wa = static_cast<WCHAR>(a), wb = static_cast<WCHAR>(b);
      const bool system = CompareStringOrdinal(&wa, 1, &wb, 1, TRUE) == CSTR_EQUAL;
      const bool ours = UpperPathRune(a) == UpperPathRune(b);
      if (system != ours && ++mismatches <= 20) {
        ADD_FAILURE() << std::hex << uint32_t(a) << " " << uint32_t(b) << " system " << system;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace cvagent
