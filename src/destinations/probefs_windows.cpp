/*
 * Carries out the probes' file steps with Win32 calls, each on its own path and with no shared
 * state. Failures carry the numeric Windows code beside the text, so callers can test it.
 */
#include <windows.h>

#include <fmt/format.h>

#include "common/wide.h"
#include "destinations/probefs.h"

namespace cvagent::destinations {
namespace {

Error OpenError(const std::string& op, const std::string& path, DWORD code) {
  return Error(fmt::format("{} {}: {}", op, path, WinErrorText(code)), WinErrorCode{code});
}

// While the handle is open, others may read or delete the file but not write to it. `disposition`
// decides whether an existing file is an error (CREATE_NEW) or is emptied (CREATE_ALWAYS).
HANDLE OpenForWrite(const std::string& path, DWORD disposition) {
  return CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool IsExistingFolder(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(WinPath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status DeleteFileAt(const std::string& path) {
  if (!DeleteFileW(WinPath(path).c_str())) return OpenError("remove", path, GetLastError());
  return OkStatus();
}

Status CreateNewFile(const std::string& path) {
  HANDLE h = OpenForWrite(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return OpenError("open", path, GetLastError());
  if (!CloseHandle(h)) return OpenError("close", path, GetLastError());
  return OkStatus();
}

Status WriteFileTruncate(const std::string& path, std::string_view data) {
  HANDLE h = OpenForWrite(path, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return OpenError("open", path, GetLastError());
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) {
      // Read before CloseHandle, which may replace the last error.
      DWORD err = GetLastError();
      CloseHandle(h);
      return OpenError("write", path, err);
    }
    // A successful write of zero bytes would not advance `done`, so it ends as an error instead of
    // an endless loop.
    if (n == 0) {
      CloseHandle(h);
      return Error(fmt::format("write {}: nothing was written", path));
    }
    done += n;
  }
  if (!CloseHandle(h)) return OpenError("close", path, GetLastError());
  return OkStatus();
}

}  // namespace cvagent::destinations
