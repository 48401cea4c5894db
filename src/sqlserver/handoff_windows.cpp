// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/wide.h"
#include "sqlserver/backup.h"
#include "sqlserver/handoff.h"

namespace cvagent::sqlserver {

namespace {

// Gives empty text when the SID cannot be converted. Windows allocates the string, so it is
// released with LocalFree once it has been copied.
std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// The account this agent runs as, so it keeps access to the copies it hands over.
std::string ownSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD len = 0;
  // The first call passes no buffer and is expected to fail; it only reports the needed size. If
  // `len` stays 0, the result is empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string out;
  if (len > 0) {
    std::vector<unsigned char> buf(len);
    if (GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
      // The SID lies inside `buf`, so it is turned into text before `buf` goes out of scope.
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
  }
  CloseHandle(token);
  return out;
}

// Gives `dir` its access list for the SQL Server service `serviceName`.
Status protectHandoffDir(const std::string& dir, const std::string& serviceName) {
  std::wstring account = Widen("NT SERVICE\\" + serviceName);
  DWORD sidLen = 0, domainLen = 0;
  SID_NAME_USE use;
  // Called without buffers, this lookup fails but fills in both lengths. For an unknown account
  // `sidLen` stays 0, and the test below reports that.
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidLen, nullptr, &domainLen, &use);
  std::vector<unsigned char> sid(sidLen > 0 ? sidLen : 1);
  std::vector<wchar_t> domain(domainLen > 0 ? domainLen : 1);
  if (sidLen == 0 || !LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidLen,
                                         domain.data(), &domainLen, &use)) {
    return Error(fmt::format("cannot find the SQL Server service account NT SERVICE\\{}: {}",
                             serviceName, LastWinError().Message()));
  }
  // P keeps the rights of the folder above from flowing in. OICI passes each entry on to files and
  // subfolders, which handToSQLServer relies on.
  std::string sddl =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + sidText(sid.data()) + ")";
  // If the agent's own SID cannot be read, its entry is left out and the rest of the list is still
  // applied.
  const std::string self = ownSid();
  if (!self.empty()) sddl += "(A;OICI;FA;;;" + self + ")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wsddl = Widen(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return LastWinError();
  }
  // `dacl` points into `sd`, so `sd` is freed only after the list has been set. A null list is
  // refused, because a null DACL would give everyone full access.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    LocalFree(sd);
    return WinError(ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring wdir = Widen(dir);
  DWORD rc = SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return Error(fmt::format("cannot set access rights on {}: {}", dir, WinError(rc).Message()));
  }
  return {};
}

// Owns one Win32 handle. Copying is deleted because two owners would close the same handle twice.
// Null and INVALID_HANDLE_VALUE both count as no handle, since Win32 calls report failure with
// either.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Opens the entry itself, never what a link or junction there points at, and checks that it
// is a plain file. `share` keeps others from deleting or renaming it while it is held.
Result<std::unique_ptr<Handle>> openPlainFile(const std::string& path, DWORD access, DWORD share) {
  // FILE_READ_ATTRIBUTES is added so the check below works whatever `access` is asked for. Backup
  // semantics let a folder be opened too, so it gets the plain-file refusal rather than an open
  // error.
  auto h = std::make_unique<Handle>(CreateFileW(
      WinPath(path).c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h->valid()) {
    return Error(fmt::format("open {}: {}", path, WinErrorText(GetLastError())));
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h->get(), &bi)) {
    return Error(fmt::format("stat {}: {}", path, WinErrorText(GetLastError())));
  }
  if (bi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    return Error(fmt::format(
        "{} is not a plain file (something else was put in its place); it is left alone", path));
  }
  return h;
}

// Holds the lock by keeping the folder handle open. Made with INVALID_HANDLE_VALUE it locks
// nothing, yet the caller still gets a non-null object.
class ShareModeLock : public HandoffLock {
 public:
  explicit ShareModeLock(HANDLE h) : h_(h) {}

 private:
  Handle h_;
};

// The folder opened with write access by every agent that has a copy in it, and without
// sharing write access by the clean-up: either open fails while the other is held.
Result<std::unique_ptr<HandoffLock>> lockHandoff(const DirHandle& dir, bool alone) {
  // FILE_ADD_FILE counts as write access in the sharing check, so it collides with a clean-up in
  // whichever order the two open. Agents share everything and do not block one another.
  const DWORD access = alone ? FILE_LIST_DIRECTORY : FILE_ADD_FILE;
  const DWORD share = alone ? FILE_SHARE_READ | FILE_SHARE_DELETE
                            : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // CreateFileW opens a folder only with backup semantics.
    HANDLE h = CreateFileW(WinPath(dir.Path()).c_str(), access | SYNCHRONIZE, share, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<HandoffLock>(new ShareModeLock(h));
    const DWORD err = GetLastError();
    if (err != ERROR_SHARING_VIOLATION) {
      // Where the folder cannot be held so (an operator's folder with other rights), the
      // work goes on; only the clean-up stays away.
      if (!alone) return std::unique_ptr<HandoffLock>(new ShareModeLock(INVALID_HANDLE_VALUE));
      return Error(fmt::format("lock {}: {}", dir.Path(), WinErrorText(err)));
    }
    // Null inside a successful result means the folder is in use, which is not an error. An agent
    // instead tries again every 50 milliseconds until the time is up.
    if (alone) return std::unique_ptr<HandoffLock>();
    if (std::chrono::steady_clock::now() >= until) {
      return Error(fmt::format(
          "the hand-off folder {} stayed locked by another process for 30 seconds", dir.Path()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Without a temp folder setting the root lies inside the data folder, unlike on Linux, where it
// lies beside it.
std::string handoffRoot() {
  return paths::Join(tempDirSetting.empty() ? DataFolder() : tempDirSetting, "cvmssql");
}

// The folder above it takes the data folder's rights (SYSTEM and Administrators): SQL
// Server's account can neither swap nor plant the instance folders.
Status handoffDirIsOurs(const DirHandle&) { return OkStatus(); }

// The access list goes on the instance folder only; `root` keeps the rights it has. The list is
// set on each successful call, so a folder that already existed gets it too.
Result<DirHandle> prepareHandoffDir(const std::string& root, const std::string& folderName,
                                    const std::string& serviceName) {
  const std::string dir = paths::Join(root, folderName);
  const auto cannotCreate = [&](const Error& e) {
    return Error(fmt::format("cannot create {}: {}", dir, e.Message()));
  };
  const std::string parent = paths::Dir(root);
  if (Status st = CreateDirs(parent); !st) return cannotCreate(st.error());
  auto top = DirHandle::Open(parent);
  if (!top) return cannotCreate(top.error());
  auto inst = top->MakeDirs(paths::Base(root) + "\\" + folderName);
  if (!inst) return cannotCreate(inst.error());
  if (Status st = protectHandoffDir(dir, serviceName); !st) return st.error();
  return std::move(*inst);
}

Status moveIntoHandoff(const std::string& from, const DirHandle& dir, const std::string& name) {
  const std::string to = dir.PathOf(name);
  // A name found taken is refused before anything moves, so `from` stays where it was.
  if (PathExists(to)) {
    return Error(fmt::format("rename {} {}: {}", from, to, WinErrorText(ERROR_FILE_EXISTS)));
  }
  return moveFile(from, to);
}

// A file renamed within a volume keeps the access list it had, so the folder's entries do not
// reach it by themselves. Here the file's own entries are dropped and it inherits what
// protectHandoffDir set.
Status handToSQLServer(const DirHandle& dir, const std::string& name) {
  const std::string path = dir.PathOf(name);
  // Held without sharing delete, so the name stays on this file while its rights are set.
  auto held = openPlainFile(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!held) return held.error();
  // Just the header, with no entries. A null pointer would not do instead: a null DACL grants
  // everyone full access, while this one grants nothing of its own.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return LastWinError();
  std::wstring wpath = WinPath(path);
  // The unprotected flag turns inheritance on; without inherited entries the empty list would
  // grant nobody access.
  DWORD rc =
      SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  return {};
}

Status takeFromSQLServer(const DirHandle& dir, const std::string& name, const std::string& to) {
  const std::string from = dir.PathOf(name);
  // The rename and the removal through this handle need DELETE; the copy to another volume needs
  // GENERIC_READ. Sharing only reads makes the open fail while someone has the file open for
  // writing, and keeps new writers out while it is held.
  auto held = openPlainFile(from, GENERIC_READ | DELETE, FILE_SHARE_READ);
  if (!held) return held.error();
  HANDLE h = (*held)->get();
  // Renamed through the handle: what moves is the file that was checked.
  const std::wstring target = WinPath(to);
  // Counted in 8-byte units to keep the structure aligned, and rounded up. With a 24-byte
  // structure and a target of 20 characters, (24 + 40) / 8 + 1 gives 9 units, or 72 bytes.
  std::vector<uint64_t> buf((sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t)) / 8 + 1);
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // An existing `to` is replaced, just as CREATE_ALWAYS does in the copy below.
  ri->ReplaceIfExists = TRUE;
  ri->RootDirectory = nullptr;
  ri->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), ri->FileName);
  if (SetFileInformationByHandle(h, FileRenameInfo, ri, static_cast<DWORD>(buf.size() * 8))) {
    return OkStatus();
  }
  const DWORD err = GetLastError();
  // Only a target on another volume leads on to the copy. It reads from the same handle, so it
  // still takes the checked file.
  if (err != ERROR_NOT_SAME_DEVICE) {
    return Error(fmt::format("rename {} {}: {}", from, to, WinErrorText(err)));
  }
  Handle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return Error(fmt::format("create {}: {}", to, WinErrorText(GetLastError())));
  std::vector<char> data(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Error(fmt::format("read {}: {}", from, WinErrorText(GetLastError())));
    }
    if (n == 0) break;
    DWORD written = 0;
    if (!WriteFile(out.get(), data.data(), n, &written, nullptr) || written != n) {
      return Error(fmt::format("write {}: {}", to, WinErrorText(GetLastError())));
    }
  }
  // Removal comes last, so a failed read or write leaves the source in place. The file goes away
  // once its handles are closed, for this one when `held` is destroyed.
  FILE_DISPOSITION_INFO del{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) {
    return Error(fmt::format("remove {}: {}", from, WinErrorText(GetLastError())));
  }
  return OkStatus();
}

Result<std::unique_ptr<HandoffLock>> lockHandoffShared(const DirHandle& dir) {
  return lockHandoff(dir, false);
}

Result<std::unique_ptr<HandoffLock>> lockHandoffAlone(const DirHandle& dir) {
  return lockHandoff(dir, true);
}

}  // namespace cvagent::sqlserver
