#include <windows.h>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/ownerlock.h"
#include "common/wide.h"

namespace cvagent {

// Opened without sharing and deleted on close: while the owner lives nobody else can open
// it, and when the owner dies, however it dies, the file goes with its handle.
Result<std::unique_ptr<OwnerLock>> OwnerLock::Take(const std::string& path) {
  HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                         OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                             FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return SystemError(static_cast<int>(GetLastError()), "open {}", path);
  }
  return std::unique_ptr<OwnerLock>(new OwnerLock(reinterpret_cast<std::intptr_t>(h), path));
}

OwnerLock::~OwnerLock() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

bool OwnerLockHeld(const std::string& path) {
  // Reading data is what the owner's sharing mode refuses; attributes alone would not be.
  HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
}

}  // namespace cvagent
