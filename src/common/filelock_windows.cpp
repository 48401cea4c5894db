#include <fmt/format.h>
#include <windows.h>

#include "common/filelock.h"
#include "common/fs.h"
#include "common/wide.h"

namespace cvagent {

Result<bool> HoldFileLockForLife(const std::string& path) {
  // No sharing at all: any second open fails while this handle lives.
  HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) return false;
    return Error(fmt::format("open {}: {}", path, WinErrorText(e)));
  }
  return true;  // the handle stays open until the process ends
}

}  // namespace cvagent
