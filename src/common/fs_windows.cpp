#include <windows.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/wide.h"

namespace cvagent {

namespace {

// CreateDirectoryW stops at 248 characters (room for an 8.3 name), the other calls at 260.
constexpr size_t kLongPathFrom = 248;

bool hasPrefix(const std::wstring& s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && std::wstring_view(s).substr(0, prefix.size()) == prefix;
}

}  // namespace

// The length test looks at the full path, not the text passed in: a 10-character name in a
// 240-character folder gives 240 + 1 + 10 = 251 and gets the extended prefix. Shorter paths return
// as given, relative ones still relative.
std::wstring WinPath(std::string_view utf8) {
  std::wstring w = Widen(utf8);
  if (w.empty() || hasPrefix(w, L"\\\\?\\") || hasPrefix(w, L"\\\\.\\") ||
      hasPrefix(w, L"\\??\\")) {
    return w;
  }
  // What Windows would open: GetFullPathNameW applies the same rules as every Win32 call
  // (it is not limited to 260 characters), and the extended form then keeps them.
  DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD n = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  // The first call counts the terminating null and the second does not, so success means n < need.
  // A larger n means the full path grew in between, as after a change of current folder.
  if (n == 0 || n >= need) return w;
  full.resize(n);
  if (full.size() < kLongPathFrom) return w;
  if (hasPrefix(full, L"\\\\?\\") || hasPrefix(full, L"\\\\.\\")) return full;
  // A share loses its two leading backslashes: \\srv\pub\x becomes \\?\UNC\srv\pub\x.
  if (hasPrefix(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return w;
}

std::string LongPathText(std::string_view path) {
  const std::wstring w = WinPath(path);
  return hasPrefix(w, L"\\\\?\\") ? Narrow(w) : std::string(path);
}

Status RemoveFile(const std::string& path) {
  const std::wstring w = WinPath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!DeleteFileW(w.c_str())) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return SystemError(static_cast<int>(err), "remove {}", path);
    }
  }
  return OkStatus();
}

// GetTempPathW, and the C++ library's temp_directory_path on top of it, fail when the folder
// is 260 characters or longer; the variables it reads are read here, in its order.
std::string SystemTempDir() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    std::string dir = GetEnv(name);
    if (dir.empty()) continue;
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
  }
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\Temp";
  return Narrow(std::wstring_view(windows, n)) + "\\Temp";
}

Status CreateDirs(const std::string& path) {
  if (path.empty()) return OkStatus();
  const std::wstring w = WinPath(path);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return OkStatus();
    return Wrap("mkdir " + path, WinError(ERROR_DIRECTORY));
  }
  const std::string parent = paths::Dir(path);
  // Dir gives a root back unchanged and "." for a bare name; without this test a missing root
  // would recurse without end.
  if (parent != path && parent != ".") {
    if (Status st = CreateDirs(parent); !st) return st;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    // The folder may have been created by someone else since the attribute check.
    if (err == ERROR_ALREADY_EXISTS) return OkStatus();
    return Wrap("mkdir " + path, WinError(err));
  }
  return OkStatus();
}

Result<bool> CreateDir(const std::string& path) {
  if (CreateDirectoryW(WinPath(path).c_str(), nullptr)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return false;
  return SystemError(static_cast<int>(err), "mkdir {}", path);
}

Status RenamePath(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return SystemError(static_cast<int>(GetLastError()), "rename {} {}", from, to);
  }
  return OkStatus();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
  if (!MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return SystemError(static_cast<int>(GetLastError()), "rename {} {}", from, to);
  }
  return OkStatus();
}

std::string SystemErrorText(int code) { return WinErrorText(static_cast<unsigned long>(code)); }

ErrorKind SystemErrorKind(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::kNotFound;
    default:
      return ErrorKind::kOther;
  }
}

// Reads at most maxBytes and cuts a longer file without an error, so a result of exactly maxBytes
// may be partial. With a limit of 100000, the first read asks for 65536 bytes and the next for at
// most 34464.
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWinError();
  std::string data;
  char buf[65536];
  while (data.size() < maxBytes) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof buf, maxBytes - data.size()));
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      Error e = LastWinError();
      CloseHandle(h);
      return e;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

static bool writeAll(HANDLE h, std::string_view data);

// Share mode 0 keeps others from opening the file until it is closed. With `exclusive` an existing
// file is an error; otherwise its content is replaced.
Status WritePrivateFile(const std::string& path, std::string_view content, bool exclusive) {
  HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                         exclusive ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Wrap("open " + path, LastWinError());
  if (!writeAll(h, content)) {
    Error e = Wrap("write " + path, LastWinError());
    CloseHandle(h);
    return e;
  }
  if (!FlushFileBuffers(h)) {
    Error e = Wrap("sync " + path, LastWinError());
    CloseHandle(h);
    return e;
  }
  CloseHandle(h);
  return OkStatus();
}

// Unlike RenamePath, this asks Windows not to return before the move has reached the disk.
Status DurableRename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(WinPath(from).c_str(), WinPath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Wrap("rename " + from + " " + to, LastWinError());
  }
  return OkStatus();
}

// FILE_APPEND_DATA without general write access makes writes land at the current end of the file.
// The share flags let others rename or delete it meanwhile. The returned object owns the handle
// and closes it in its destructor.
Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(WinPath(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWinError();
  return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<std::intptr_t>(h)));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

// WriteFile may take fewer bytes than offered, so the loop goes on with the rest. On false the
// Windows error is still there for the caller to read; empty data succeeds without a call.
static bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool AppendFile::Write(std::string_view data) {
  return writeAll(reinterpret_cast<HANDLE>(handle_), data);
}

std::string ToolFileName(std::string_view base) { return std::string(base) + ".exe"; }

bool PathExists(const std::string& path) {
  return GetFileAttributesW(WinPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string DefaultProgramData() { return "C:\\ProgramData"; }

// The first call counts the terminating null, the second does not, so the resize drops it: a value
// of 4 characters gives 5, then 4. Unset and empty variables look the same to the caller.
std::string GetEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

// Straight to the handle: no text-mode \r\n translation and no buffering until exit.
void WriteStdout(std::string_view data) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  // A process without a console or redirected output may have no handle here; the text is then
  // dropped.
  if (h != nullptr && h != INVALID_HANDLE_VALUE) writeAll(h, data);
}
void WriteStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) writeAll(h, data);
}

}  // namespace cvagent
