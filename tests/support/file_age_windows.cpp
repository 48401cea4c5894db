/*
 * Opens the path as a handle and moves its last-write time back, leaving the creation and access
 * times alone.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "common/fs.h"
#include "support/file_age.h"

namespace cvagent::test {

void Backdate(const std::string& path, Duration by) {
  // The runtime's utime cannot touch folders; set the time on a handle instead.
  HANDLE h = CreateFileW(FsPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  // FILETIME counts units of 100 ns, so a second is 10,000,000 of them: 90 s subtracts
  // 900,000,000. Fractions of a second are dropped.
  t.QuadPart -=
      static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::seconds>(by).count()) *
      10000000ULL;
  FILETIME old{t.LowPart, t.HighPart};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &old)) << path;
  CloseHandle(h);
}

}  // namespace cvagent::test
