// The C++ library of MinGW sees through symbolic links and junctions (its symlink_status
// follows them), so the tree helpers read reparse points with the Windows API themselves.
// The recursive delete holds each folder open without delete sharing, so that it cannot be
// renamed or replaced while it is emptied, and opens what it finds relative to that handle.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/fs_tree_detail.h"
#include "common/pathrule.h"
#include "common/paths.h"
#include "common/wide.h"

#include <fmt/format.h>

namespace cvagent {

namespace {

// Name-surrogate reparse points (symbolic links, junctions) lead elsewhere; other reparse
// points (deduplicated or cloud files) hold their own data and are treated as plain entries.
// Tag 0 never occurs on Windows itself; Wine shows a Unix link to a folder that way.
bool isLinkData(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == 0 || IsReparseTagNameSurrogate(tag));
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
    return SystemError(static_cast<int>(GetLastError()), "open {}", dir);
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
    return SystemError(static_cast<int>(err), "read {}", dir);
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

}  // namespace

Result<TreeEntry> StatEntry(const std::string& path) {
  DWORD attrs = 0, tag = 0, err = 0;
  uint64_t size = 0;
  FILETIME written{};
  if (!statNoFollow(WinPath(path), attrs, tag, size, err, &written)) {
    return SystemError(static_cast<int>(err), "lstat {}", path);
  }
  return entryOf(path, attrs, tag, size, written);
}

Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors) {
  return walkFolder(root, visit, skipErrors);
}

namespace {

// Not every header of the cross toolchain declares these for the Windows versions we build for.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// An entry as the listing of its held folder showed it.
struct Found {
  std::wstring name;
  DWORD attrs = 0;
  DWORD tag = 0;
  uint64_t id = 0;  // 0 when unknown
};

// An open entry as its handle shows it.
struct Held {
  DWORD attrs = 0;
  bool link = false;
  uint64_t id = 0;
  std::wstring name;  // from the volume root; empty when the file system cannot tell
};

Status removeError(const std::string& path, DWORD err) {
  return SystemError(static_cast<int>(err), "remove {}", path);
}

Status replacedError(const std::string& path) {
  return Error(fmt::format(
      "remove {}: it was replaced while it was being removed, or it is a link this system "
      "cannot remove without following it; left in place",
      path));
}

// Opens (or with FILE_CREATE / FILE_OPEN_IF makes) `name` in the folder held by `dir`,
// never following a link or junction.
DWORD openRelativeAs(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                     ULONG disposition, ULONG options, HANDLE& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io;
  out = nullptr;
  const NTSTATUS st =
      NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                   disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                       FILE_SYNCHRONOUS_IO_NONALERT,
                   nullptr, 0);
  if (st >= 0) return ERROR_SUCCESS;
  out = nullptr;
  return RtlNtStatusToDosError(st);
}

DWORD openRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share,
                   ULONG options, HANDLE& out) {
  return openRelativeAs(dir, name, access, share, FILE_OPEN, options, out);
}

std::wstring heldName(HANDLE h) {
  std::vector<uint64_t> buf((sizeof(FILE_NAME_INFO) + 65536 * sizeof(wchar_t)) / 8 + 1);
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buf.data(),
                                    static_cast<DWORD>(buf.size() * 8))) {
    return {};
  }
  const auto* fi = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  return std::wstring(fi->FileName, fi->FileNameLength / sizeof(wchar_t));
}

bool queryHeld(HANDLE h, Held& out, DWORD& err) {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) {
    err = GetLastError();
    return false;
  }
  out.attrs = bi.dwFileAttributes;
  out.id = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  FILE_ATTRIBUTE_TAG_INFO ti;
  if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) {
    out.attrs = ti.FileAttributes;
    out.link = isLinkData(ti.FileAttributes, ti.ReparseTag);
  } else {
    out.link = (out.attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;  // unreadable: a link
  }
  out.name = heldName(h);
  return true;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring childName(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && dir.back() == L'\\') return dir + name;
  return dir + L"\\" + name;
}

// The folder's entries, read through its handle.
Status listHeld(HANDLE h, const std::string& dir, std::vector<Found>& out) {
  std::vector<uint64_t> buf(64 * 1024 / 8);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size() * 8))) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return SystemError(static_cast<int>(err), "read {}", dir);
    }
    cls = FileIdBothDirectoryInfo;
    const char* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        Found l;
        l.name = std::move(name);
        l.attrs = e->FileAttributes;
        // For a reparse point the listing gives its tag in place of the extended attributes.
        l.tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
        l.id = static_cast<uint64_t>(e->FileId.QuadPart);
        out.push_back(std::move(l));
      }
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
  return OkStatus();
}

// Deletes the entry the handle holds (a link itself, never its target): it goes when the
// handle is closed.
DWORD deleteHeld(HANDLE h, DWORD attrs) {
  // The name goes at once, even while others still have the file open, where the system
  // offers that; a read-only entry goes too.
  struct {
    DWORD Flags;
  } ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return ERROR_SUCCESS;
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO di;
  di.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &di, sizeof di)) return ERROR_SUCCESS;
  return GetLastError();
}

// Removes `entry` of the folder held by `dir` (whose own name is `dirName`) with everything
// below it; `path` is how errors show it. What is opened must be what the listing showed:
// the same entry, not a link, not something put in its place.
Status removeChild(HANDLE dir, const std::wstring& dirName, const Found& entry,
                   const std::string& path) {
  const bool listedLink = isLinkData(entry.attrs, entry.tag);
  const bool listedDir = !listedLink && (entry.attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG options = 0;
  if (listedDir) {
    fs_tree_detail::BeforeOpenFolder(path);
    // No delete sharing: nobody can rename or replace the folder while it is held.
    access |= FILE_LIST_DIRECTORY;
    share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    options = FILE_DIRECTORY_FILE;
  } else if (!listedLink) {
    options = FILE_NON_DIRECTORY_FILE;
  }
  HANDLE raw = nullptr;
  DWORD err = openRelative(dir, entry.name, access, share, options, raw);
  if (err == ERROR_ACCESS_DENIED) {
    // Changing attributes is only needed for a read-only entry; deleting may still be allowed.
    err = openRelative(dir, entry.name, access & ~FILE_WRITE_ATTRIBUTES, share, options, raw);
  }
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return OkStatus();
  // A folder that became a file since the listing.
  if (err == ERROR_DIRECTORY) return replacedError(path);
  if (err != ERROR_SUCCESS) return removeError(path, err);
  Handle h(raw);
  Held held;
  if (!queryHeld(h.get(), held, err)) return removeError(path, err);
  // A link followed on the way (a system that cannot open a link itself) shows up as another
  // name; something moved in shows up as another file.
  if (!held.name.empty() && !dirName.empty() &&
      !sameName(held.name, childName(dirName, entry.name))) {
    return replacedError(path);
  }
  if (listedLink || held.link) {
    if (!held.link) return replacedError(path);
    err = deleteHeld(h.get(), held.attrs);
    return err == ERROR_SUCCESS ? OkStatus() : removeError(path, err);
  }
  if (entry.id != 0 && held.id != entry.id) return replacedError(path);
  Status first = OkStatus();
  if (listedDir) {
    std::vector<Found> items;
    if (auto ls = listHeld(h.get(), path, items); !ls) first = ls;
    for (const Found& it : items) {
      Status s = removeChild(h.get(), held.name, it, child(path, Narrow(it.name)));
      if (!s && first) first = s;
    }
  }
  err = deleteHeld(h.get(), held.attrs);
  if (err != ERROR_SUCCESS && first) first = removeError(path, err);
  return first;
}

}  // namespace

Status RemoveTree(const std::string& path) {
  if (path.empty()) return OkStatus();
  // What Windows opens for `path`: the folders above the last element are the caller's;
  // the last element itself is opened relative to its folder and never followed.
  const std::wstring w = Widen(path);
  DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring full(need, L'\0');
  const DWORD n = need == 0 ? 0 : GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return removeError(path, GetLastError());
  full.resize(n);
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  const std::string fullText = Narrow(full);
  const size_t cut = full.find_last_of(L"\\/");
  const size_t volumeLength = Widen(paths::VolumeName(fullText, paths::Flavor::kWindows)).size();
  if (cut == std::wstring::npos || cut < volumeLength) {
    return Error(fmt::format("remove {}: refusing to remove a whole volume or share", path));
  }
  Found top;
  top.name = full.substr(cut + 1);
  // A volume keeps its separator (C:\ and \\server\share\ are folders, C: is not).
  const std::wstring parent = full.substr(0, cut > volumeLength ? cut : cut + 1);

  DWORD attrs = 0, tag = 0, err = 0;
  uint64_t size = 0;
  if (!statNoFollow(WinPath(fullText), attrs, tag, size, err)) {
    if (isMissing(err)) return OkStatus();
    return removeError(path, err);
  }
  top.attrs = attrs;
  top.tag = tag;
  // The folder above only serves to open the last element by; no right to list it is needed.
  HANDLE raw = CreateFileW(WinPath(Narrow(parent)).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    if (isMissing(err)) return OkStatus();
    return removeError(path, err);
  }
  Handle dir(raw);
  return removeChild(dir.get(), heldName(dir.get()), top, path);
}

// The opened folder: every element below it is opened relative to its parent's handle with
// FILE_OPEN_REPARSE_POINT and refused when it is a link or junction.
namespace dirhandle_detail {
bool gNoOpenat2 = false;
bool gNoRenameNoreplace = false;
}  // namespace dirhandle_detail

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLinkInTheWay = ERROR_CANT_ACCESS_FILE;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Error dirStepError(const std::string& what, const std::string& path, DWORD err) {
  if (err == kLinkInTheWay) {
    return Error(fmt::format(
        "{} {}: a symbolic link or junction is in the way; the agent never follows one", what,
        path));
  }
  return SystemError(static_cast<int>(err), "{} {}", what, path);
}

bool missingErr(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY;
}

constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);

// The held entry's path in the form "C:\\dir" (no "\\\\?\\" prefix); empty when unknown.
std::wstring finalPathOf(HANDLE h) {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= buf.size()) return {};
  std::wstring p(buf.data(), n);
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"UNC\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

// Whether `child`, opened as `name` in the folder held by `parent`, is that entry: a system
// that follows a link even when told not to (Wine with a Unix link) shows it by the name the
// handle ends up with.
bool openedAsNamed(HANDLE parent, HANDLE child, const std::wstring& name) {
  const std::wstring p = heldName(parent), c = heldName(child);
  return p.empty() || c.empty() || sameName(c, childName(p, name));
}

// Opens elems[0..n) below `root`; the last one with `access`, `disposition` and `options`.
// A link anywhere on the way, the last element included, gives kLinkInTheWay.
DWORD openBeneath(HANDLE root, const std::vector<std::string>& elems, size_t n, ACCESS_MASK access,
                  ULONG disposition, ULONG options, HANDLE& out) {
  out = nullptr;
  HANDLE cur = nullptr;
  if (n == 0) {
    if (!DuplicateHandle(GetCurrentProcess(), root, GetCurrentProcess(), &out, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }
  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    HANDLE next = nullptr;
    const DWORD err = openRelativeAs(
        cur == nullptr ? root : cur, Widen(elems[i]),
        last ? access | FILE_READ_ATTRIBUTES : FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kShareAll,
        last ? disposition : FILE_OPEN, last ? options : FILE_DIRECTORY_FILE, next);
    if (err != ERROR_SUCCESS) {
      if (cur != nullptr) CloseHandle(cur);
      return err;
    }
    Held held;
    DWORD qerr = 0;
    const bool ok = queryHeld(next, held, qerr);
    const bool followed = ok && !openedAsNamed(cur == nullptr ? root : cur, next, Widen(elems[i]));
    if (cur != nullptr) CloseHandle(cur);
    if (!ok || held.link || followed) {
      CloseHandle(next);
      return ok ? kLinkInTheWay : qerr;
    }
    cur = next;
  }
  out = cur;
  return ERROR_SUCCESS;
}

struct DirParent {
  Handle h;
  std::string name;
  bool missing = false;
};

Result<std::unique_ptr<DirParent>> dirParentOf(HANDLE root, const std::string& shown,
                                               std::string_view rel, const char* what) {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  HANDLE raw = nullptr;
  const DWORD err = openBeneath(root, *elems, elems->size() - 1, FILE_TRAVERSE, FILE_OPEN,
                                FILE_DIRECTORY_FILE, raw);
  auto p = std::make_unique<DirParent>();
  p->name = elems->back();
  if (err != ERROR_SUCCESS) {
    if (!missingErr(err)) return dirStepError(what, shown, err);
    p->missing = true;
    return p;
  }
  p->h.reset(raw);
  return p;
}

// What the listing of a folder would show for its entry `name`.
DWORD foundIn(HANDLE dir, const std::string& name, Found& out, uint64_t* size,
              FILETIME* written) {
  HANDLE raw = nullptr;
  const DWORD err = openRelative(dir, Widen(name), FILE_READ_ATTRIBUTES, kShareAll, 0, raw);
  if (err != ERROR_SUCCESS) return err;
  Handle h(raw);
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi)) return GetLastError();
  out.name = Widen(name);
  if (!openedAsNamed(dir, h.get(), out.name)) {
    // Opened through a link: what is there is the link, whatever it points at.
    out.attrs = FILE_ATTRIBUTE_REPARSE_POINT;
    out.tag = 0;
    out.id = 0;
    return ERROR_SUCCESS;
  }
  out.attrs = bi.dwFileAttributes;
  out.id = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  out.tag = 0;
  FILE_ATTRIBUTE_TAG_INFO ti;
  if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &ti, sizeof ti)) {
    out.attrs = ti.FileAttributes;
    out.tag = ti.ReparseTag;
  } else if (out.attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.tag = IO_REPARSE_TAG_SYMLINK;  // unknown: a link
  }
  if (size != nullptr) *size = (static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  if (written != nullptr) *written = bi.ftLastWriteTime;
  return ERROR_SUCCESS;
}

}  // namespace

void DirHandle::close() {
  if (h_ != -1) CloseHandle(asHandle(h_));
  h_ = -1;
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  HANDLE h = CreateFileW(WinPath(path).c_str(),
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return SystemError(static_cast<int>(GetLastError()), "open {}", path);
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi) || (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return SystemError(static_cast<int>(ERROR_DIRECTORY), "open {}", path);
  }
  return DirHandle(reinterpret_cast<std::intptr_t>(h), path);
}

Result<FolderIdentity> DirHandle::Identity() const {
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(asHandle(h_), &bi)) {
    return SystemError(static_cast<int>(GetLastError()), "stat {}", path_);
  }
  return FolderIdentity{bi.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow};
}

Result<DirHandle> DirHandle::OpenDir(std::string_view rel) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  HANDLE raw = nullptr;
  const DWORD err = openBeneath(asHandle(h_), *elems, elems->size(),
                                FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN,
                                FILE_DIRECTORY_FILE, raw);
  if (err != ERROR_SUCCESS) return dirStepError("open", PathOf(rel), err);
  return DirHandle(reinterpret_cast<std::intptr_t>(raw), PathOf(rel));
}

Result<DirHandle> DirHandle::MakeDirs(std::string_view rel) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  HANDLE cur = nullptr;
  for (size_t i = 0; i < elems->size(); ++i) {
    HANDLE next = nullptr;
    const std::vector<std::string> one{(*elems)[i]};
    const DWORD err = openBeneath(cur == nullptr ? asHandle(h_) : cur, one, 1,
                                  FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_OPEN_IF,
                                  FILE_DIRECTORY_FILE, next);
    if (cur != nullptr) CloseHandle(cur);
    if (err != ERROR_SUCCESS) {
      std::string at;
      for (size_t k = 0; k <= i; ++k) at = k == 0 ? (*elems)[0] : at + "\\" + (*elems)[k];
      return dirStepError("mkdir", PathOf(at), err);
    }
    cur = next;
  }
  return DirHandle(reinterpret_cast<std::intptr_t>(cur), PathOf(rel));
}

Result<std::optional<TreeEntry>> DirHandle::Stat(std::string_view rel) const {
  auto p = dirParentOf(asHandle(h_), PathOf(rel), rel, "stat");
  if (!p) return p.error();
  if ((*p)->missing) return std::optional<TreeEntry>();
  Found f;
  uint64_t size = 0;
  FILETIME written{};
  const DWORD err = foundIn((*p)->h.get(), (*p)->name, f, &size, &written);
  if (err != ERROR_SUCCESS) {
    if (missingErr(err)) return std::optional<TreeEntry>();
    return dirStepError("stat", PathOf(rel), err);
  }
  return std::optional<TreeEntry>(entryOf(PathOf(rel), f.attrs, f.tag, size, written));
}

Result<std::vector<std::string>> DirHandle::List(std::string_view rel) const {
  std::vector<Found> found;
  if (rel.empty()) {
    if (auto st = listHeld(asHandle(h_), path_, found); !st) return st.error();
  } else {
    auto sub = OpenDir(rel);
    if (!sub) return sub.error();
    if (auto st = listHeld(asHandle(sub->h_), sub->path_, found); !st) return st.error();
  }
  std::vector<std::string> names;
  for (const Found& f : found) names.push_back(Narrow(f.name));
  std::sort(names.begin(), names.end());
  return names;
}

Status DirHandle::Rename(std::string_view from, std::string_view to) const {
  auto pf = dirParentOf(asHandle(h_), PathOf(from), from, "rename");
  if (!pf) return pf.error();
  auto pt = dirParentOf(asHandle(h_), PathOf(to), to, "rename");
  if (!pt) return pt.error();
  const auto failed = [&](DWORD err) {
    if (err == kLinkInTheWay) return dirStepError("rename", PathOf(from), err);
    return SystemError(static_cast<int>(err), "rename {} {}", PathOf(from), PathOf(to));
  };
  if ((*pf)->missing || (*pt)->missing) return failed(ERROR_PATH_NOT_FOUND);
  HANDLE raw = nullptr;
  DWORD err = openRelative((*pf)->h.get(), Widen((*pf)->name), DELETE | FILE_READ_ATTRIBUTES,
                           kShareAll, 0, raw);
  if (err != ERROR_SUCCESS) return failed(err);
  Handle src(raw);
  // Renaming through a link would move what it points at.
  if (!openedAsNamed((*pf)->h.get(), src.get(), Widen((*pf)->name))) return failed(kLinkInTheWay);
  const std::wstring name = Widen((*pt)->name);
  std::vector<uint64_t> buf((sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t)) / 8 + 1);
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ri->ReplaceIfExists = FALSE;
  ri->RootDirectory = (*pt)->h.get();
  ri->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), ri->FileName);
  // The new name is given relative to the held target folder.
  IO_STATUS_BLOCK io;
  NTSTATUS nt = NtSetInformationFile(src.get(), &io, ri, static_cast<ULONG>(buf.size() * 8),
                                     kFileRenameInformation);
  if (nt == static_cast<NTSTATUS>(0xC000000DL) && (*pt)->h.get() != nullptr) {
    // Wine takes no folder handle here: name the target by the held folder's final path.
    const std::wstring folder = finalPathOf((*pt)->h.get());
    if (!folder.empty()) {
      const std::wstring full = L"\\??\\" + folder + L"\\" + name;
      std::vector<uint64_t> buf2(
          (sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t)) / 8 + 1);
      auto* r2 = reinterpret_cast<FILE_RENAME_INFO*>(buf2.data());
      r2->ReplaceIfExists = FALSE;
      r2->RootDirectory = nullptr;
      r2->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
      std::copy(full.begin(), full.end(), r2->FileName);
      nt = NtSetInformationFile(src.get(), &io, r2, static_cast<ULONG>(buf2.size() * 8),
                                kFileRenameInformation);
    }
  }
  if (nt < 0) return failed(RtlNtStatusToDosError(nt));
  return OkStatus();
}

Status DirHandle::Remove(std::string_view rel) const {
  auto p = dirParentOf(asHandle(h_), PathOf(rel), rel, "remove");
  if (!p) return p.error();
  if ((*p)->missing) return OkStatus();
  return fs_tree_detail::RemoveAt(reinterpret_cast<std::intptr_t>((*p)->h.get()), (*p)->name,
                                  PathOf(rel));
}

Status DirHandle::WriteNewFileFrom(std::string_view rel, const NextPiece& next) const {
  auto p = dirParentOf(asHandle(h_), PathOf(rel), rel, "create");
  if (!p) return p.error();
  const std::string shown = PathOf(rel);
  if ((*p)->missing) return dirStepError("create", shown, ERROR_PATH_NOT_FOUND);
  HANDLE raw = nullptr;
  const DWORD err = openRelativeAs((*p)->h.get(), Widen((*p)->name), GENERIC_WRITE, 0,
                                   FILE_CREATE, FILE_NON_DIRECTORY_FILE, raw);
  if (err != ERROR_SUCCESS) return dirStepError("create", shown, err);
  Handle h(raw);
  while (true) {
    auto piece = next();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    const std::string_view content = *piece;
    size_t done = 0;
    while (done < content.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
      if (!WriteFile(h.get(), content.data() + done, chunk, &n, nullptr)) {
        return dirStepError("write", shown, GetLastError());
      }
      done += n;
    }
  }
  if (!FlushFileBuffers(h.get())) return dirStepError("sync", shown, GetLastError());
  return OkStatus();
}

Status DirHandle::ReadFileInto(std::string_view rel, const Seen& sink, size_t maxBytes) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  HANDLE raw = nullptr;
  const DWORD err = openBeneath(asHandle(h_), *elems, elems->size(), GENERIC_READ, FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE, raw);
  if (err != ERROR_SUCCESS) return dirStepError("open", PathOf(rel), err);
  Handle h(raw);
  std::vector<char> buf(1 << 20);
  for (size_t left = maxBytes; left > 0;) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(buf.size(), left));
    if (!::ReadFile(h.get(), buf.data(), want, &n, nullptr)) {
      return dirStepError("read", PathOf(rel), GetLastError());
    }
    if (n == 0) break;
    sink(std::string_view(buf.data(), n));
    left -= n;
  }
  return OkStatus();
}

Result<bool> DirHandle::SameEntry(std::string_view rel, const std::string& fullPath) const {
  auto p = dirParentOf(asHandle(h_), PathOf(rel), rel, "stat");
  if (!p || (*p)->missing) return false;
  Found f;
  if (foundIn((*p)->h.get(), (*p)->name, f, nullptr, nullptr) != ERROR_SUCCESS) return false;
  HANDLE raw = CreateFileW(WinPath(fullPath).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (raw == INVALID_HANDLE_VALUE) return false;
  Handle h(raw);
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!GetFileInformationByHandle(h.get(), &b)) return false;
  HANDLE pr = (*p)->h.get();
  if (!GetFileInformationByHandle(pr, &a)) return false;
  const uint64_t id = (static_cast<uint64_t>(b.nFileIndexHigh) << 32) | b.nFileIndexLow;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && id == f.id;
}

namespace fs_tree_detail {

Status RemoveAt(std::intptr_t dir, const std::string& name, const std::string& path) {
  Found f;
  const DWORD err = foundIn(reinterpret_cast<HANDLE>(dir), name, f, nullptr, nullptr);
  if (err != ERROR_SUCCESS) return missingErr(err) ? OkStatus() : removeError(path, err);
  return removeChild(reinterpret_cast<HANDLE>(dir), heldName(reinterpret_cast<HANDLE>(dir)), f,
                     path);
}

Status CheckElementsNotLinks(const std::string& path, const std::string& /*base*/,
                             const std::vector<PathElement>& below) {
  for (size_t i = 0; i < below.size(); ++i) {
    const std::string at = path.substr(0, below[i].end);
    DWORD attrs = 0, tag = 0, err = 0;
    uint64_t size = 0;
    if (!statNoFollow(WinPath(at), attrs, tag, size, err)) {
      if (isMissing(err) || err == ERROR_DIRECTORY) return OkStatus();
      return SystemError(static_cast<int>(err), "cannot check {} for links", at);
    }
    if (isLinkData(attrs, tag)) {
      return Error(fmt::format("{} is a symbolic link or junction; refusing to follow it", at));
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return OkStatus();
  }
  return OkStatus();
}

}  // namespace fs_tree_detail

}  // namespace cvagent
