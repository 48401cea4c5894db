// The C++ library of MinGW sees through symbolic links and junctions (its symlink_status
// follows them), so the tree helpers read reparse points with the Windows API themselves.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/fs.h"
#include "common/wide.h"

#include <fmt/format.h>

namespace cvagent {

namespace {

// Name-surrogate reparse points (symbolic links, junctions) lead elsewhere; other reparse
// points (deduplicated or cloud files) hold their own data and are treated as plain entries.
bool isLinkData(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

std::chrono::system_clock::time_point timeOf(const FILETIME& ft) {
  // 100-nanosecond steps since 1601-01-01.
  constexpr int64_t kUnixEpoch = 116444736000000000LL;
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)));
}

TreeEntry entryOf(const std::string& path, DWORD attrs, DWORD tag, uint64_t size,
                  const FILETIME& written) {
  TreeEntry e;
  e.path = path;
  e.isLink = isLinkData(attrs, tag);
  e.isDir = !e.isLink && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!e.isDir) e.size = static_cast<int64_t>(size);
  e.modified = timeOf(written);
  return e;
}

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

std::string child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "\\" + name;
}

struct Listed {
  std::string name;
  DWORD attrs;
  DWORD tag;
  uint64_t size;
  FILETIME written;
};

Status listFolder(const std::string& dir, std::vector<Listed>& out) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(WinPath(child(dir, "*")).c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    return Error(fmt::format("open {}: {}", dir, WinErrorText(GetLastError())));
  }
  DWORD err = 0;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const uint64_t size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    out.push_back(
        Listed{Narrow(name), fd.dwFileAttributes, fd.dwReserved0, size, fd.ftLastWriteTime});
  } while (FindNextFileW(h, &fd));
  err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    return Error(fmt::format("read {}: {}", dir, WinErrorText(err)));
  }
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return OkStatus();
}

Status walkFolder(const std::string& dir, const std::function<bool(const TreeEntry&)>& visit,
                  bool skipErrors) {
  std::vector<Listed> items;
  if (auto st = listFolder(dir, items); !st) return skipErrors ? OkStatus() : st;
  for (const Listed& it : items) {
    const TreeEntry e = entryOf(child(dir, it.name), it.attrs, it.tag, it.size, it.written);
    if (!visit(e)) continue;
    if (e.isDir) {
      if (auto s2 = walkFolder(e.path, visit, skipErrors); !s2) return s2;
    }
  }
  return OkStatus();
}

// Attributes of the entry itself; the reparse tag is read only for a reparse point.
bool statNoFollow(const std::wstring& w, DWORD& attrs, DWORD& tag, uint64_t& size, DWORD& err,
                  FILETIME* written = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    err = GetLastError();
    return false;
  }
  attrs = data.dwFileAttributes;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (written != nullptr) *written = data.ftLastWriteTime;
  tag = 0;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The name passed the attribute read, so it holds no wildcard FindFirstFile could expand.
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(w.c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      tag = fd.dwReserved0;
      FindClose(h);
    } else {
      tag = IO_REPARSE_TAG_SYMLINK;  // unknown: treat it as a link, never descend
    }
  }
  return true;
}

Status removeEntry(const std::string& path, const std::wstring& w, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(w.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // A directory link or junction goes with RemoveDirectoryW, which removes the link only.
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str())
                                                     : DeleteFileW(w.c_str());
  if (!ok) {
    const DWORD err = GetLastError();
    if (!isMissing(err)) return Error(fmt::format("remove {}: {}", path, WinErrorText(err)));
  }
  return OkStatus();
}

}  // namespace

Result<TreeEntry> StatEntry(const std::string& path) {
  DWORD attrs = 0, tag = 0, err = 0;
  uint64_t size = 0;
  FILETIME written{};
  if (!statNoFollow(WinPath(path), attrs, tag, size, err, &written)) {
    return Error(fmt::format("lstat {}: {}", path, WinErrorText(err)));
  }
  return entryOf(path, attrs, tag, size, written);
}

Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors) {
  return walkFolder(root, visit, skipErrors);
}

Status RemoveTree(const std::string& path) {
  const std::wstring w = WinPath(path);
  DWORD attrs = 0, tag = 0, err = 0;
  uint64_t size = 0;
  if (!statNoFollow(w, attrs, tag, size, err)) {
    if (isMissing(err)) return OkStatus();
    return Error(fmt::format("remove {}: {}", path, WinErrorText(err)));
  }
  const bool realDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLinkData(attrs, tag);
  if (!realDir) return removeEntry(path, w, attrs);
  Status first = OkStatus();
  std::vector<Listed> items;
  if (auto ls = listFolder(path, items); !ls) first = ls;
  for (const Listed& it : items) {
    Status s = RemoveTree(child(path, it.name));
    if (!s && first) first = s;
  }
  Status self = removeEntry(path, w, attrs);
  if (!self && first) first = self;
  return first;
}

}  // namespace cvagent
