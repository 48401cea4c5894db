#include <fmt/format.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/volume_space.h"
#include "common/wide.h"

namespace cvagent {

namespace {

// The folder the handle holds, as Windows names it now (\\?\C:\... or \\?\UNC\...), so
// the volume asked is the one the open folder is on, whatever its path led to.
std::wstring heldFolderName(HANDLE h) {
  std::vector<wchar_t> buf(1024);
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
  return {};
}

}  // namespace

Result<uint64_t> FreeBytes(const DirHandle& dir) {
  if (!dir.valid()) {
    return Error(fmt::format("free space of {}: the folder is not open", dir.Path()));
  }
  std::wstring name = heldFolderName(reinterpret_cast<HANDLE>(dir.Native()));
  if (name.empty()) name = WinPath(dir.Path());
  // A UNC root needs its trailing backslash.
  if (!name.empty() && name.back() != L'\\') name += L'\\';
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(name.c_str(), &avail, nullptr, nullptr)) {
    return Error(fmt::format("free space of {}: {}", dir.Path(), WinErrorText(GetLastError())));
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace cvagent
