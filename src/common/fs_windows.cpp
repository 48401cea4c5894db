#include <windows.h>

#include <algorithm>

#include "common/fs.h"
#include "common/settings.h"
#include "common/wide.h"

namespace cvagent {

std::string SystemErrorText(int code) { return WinErrorText(static_cast<unsigned long>(code)); }

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ,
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

Status WritePrivateFile(const std::string& path, std::string_view content, bool exclusive) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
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

Status DurableRename(const std::string& from, const std::string& to) {
  if (!MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Wrap("rename " + from + " " + to, LastWinError());
  }
  return OkStatus();
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWinError();
  return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<std::intptr_t>(h)));
}

AppendFile::~AppendFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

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
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string DefaultProgramData() { return "C:\\ProgramData"; }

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
  if (h != nullptr && h != INVALID_HANDLE_VALUE) writeAll(h, data);
}
void WriteStderr(std::string_view data) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) writeAll(h, data);
}

}  // namespace cvagent
