// The name fold against the system's own, for every letter the fold covers.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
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

// A file made under one form of a letter opens under its folded form, for real.
TEST(CaseFoldWindowsTest, FoldedNameOpensTheSameFile) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const std::wstring dir =
      std::wstring(tmp) + L"cv_casefold_" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  int tried = 0, opened = 0;
  for (const Range& r : kCovered) {
    for (char32_t c = r.first; c <= r.last; ++c) {
      const char32_t up = UpperPathRune(c);
      if (up == c) continue;
      ++tried;
      const std::wstring made = dir + L"\\f" + static_cast<wchar_t>(c);
      const std::wstring asked = dir + L"\\f" + static_cast<wchar_t>(up);
      HANDLE h = CreateFileW(made.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << std::hex << uint32_t(c);
      CloseHandle(h);
      h = CreateFileW(asked.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                      nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << std::hex << uint32_t(c);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        ++opened;
      }
      EXPECT_TRUE(DeleteFileW(made.c_str())) << std::hex << uint32_t(c);
    }
  }
  RemoveDirectoryW(dir.c_str());
  EXPECT_EQ(opened, tried);
  EXPECT_GT(tried, 150);
}

}  // namespace
}  // namespace cvagent
