#include <fmt/format.h>
#include <windows.h>

#include "common/filelock.h"
#include "common/fs.h"
#include "common/wide.h"

namespace cvagent {

Result<bool> HoldFileLockForLife(const std::string& path) {
  // No sharing at all: any second open fails while this handle lives. The link itself is
  // opened, never what it points at, and then refused.
  HANDLE h =
      CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return false;
    return SystemError(static_cast<int>(e), "open {}", path);
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi) ||
      (bi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return Error(fmt::format(
        "open {}: it is a link or a folder, not a plain file; the agent never follows one "
        "there - remove it",
        path));
  }
  return true;  // the handle stays open until the process ends
}

Result<bool> HoldFileLockForLife(const DirHandle& dir, const std::string& name) {
  // Only a link could lead elsewhere: the held folder itself was opened without one.
  auto there = dir.Stat(name);
  if (!there) return there.error();
  if (*there && ((*there)->isLink || (*there)->isDir)) {
    return Error(fmt::format(
        "open {}: it is a link or a folder, not a plain file; the agent never follows one "
        "there - remove it",
        dir.PathOf(name)));
  }
  return HoldFileLockForLife(dir.PathOf(name));
}

}  // namespace cvagent
