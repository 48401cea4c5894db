#include <aclapi.h>
#include <fmt/format.h>
#include <sddl.h>
#include <windows.h>

#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/privatedir.h"
#include "common/wide.h"

namespace cvagent {

namespace {
// Protected list: full access for Local System and Administrators, inherited below.
constexpr wchar_t kPrivateDirSDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}  // namespace

Status ProtectPrivateDir(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateDirSDDL, SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return LastWinError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A null DACL would grant everyone full access, so it counts as an error.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    LocalFree(sd);
    return WinError(ERROR_OBJECT_NOT_FOUND);
  }
  std::wstring wpath = WinPath(path);
  // `dacl` points into `sd`, so `sd` is freed only after this call. The protected flag keeps the
  // parent's entries from being inherited.
  DWORD rc = SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  return OkStatus();
}

namespace {

// SYSTEM, Administrators or the account the agent runs as; a folder whose owner cannot be
// read is taken as found (the access list is replaced right after either way).
std::optional<std::string> foreignOwner(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wpath = WinPath(path);
  if (GetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS ||
      owner == nullptr) {
    if (sd != nullptr) LocalFree(sd);
    return std::nullopt;
  }
  bool ours = IsWellKnownSid(owner, WinLocalSystemSid) ||
              IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
  HANDLE token = nullptr;
  if (!ours && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size == 0 ? 1 : size);
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
    } else {
      ours = true;  // unknown: not refused on a guess
    }
    CloseHandle(token);
  } else if (!ours) {
    ours = true;
  }
  std::string text;
  if (!ours) {
    LPWSTR s = nullptr;
    if (ConvertSidToStringSidW(owner, &s)) {
      text = Narrow(s);
      LocalFree(s);
    }
  }
  LocalFree(sd);
  if (ours) return std::nullopt;
  return text.empty() ? std::string("another account") : text;
}

}  // namespace

Result<DirHandle> OpenPrivateDir(const std::string& parent, const std::string& name,
                                 PrivateDirFound* found, bool replaceAccess) {
  if (!PathExists(parent)) {
    if (Status st = CreateDirs(parent); !st) return st.error();
  }
  auto top = DirHandle::Open(parent);
  if (!top) return top.error();
  const std::string path = top->PathOf(name);
  auto there = top->Stat(name);
  if (!there) return there.error();
  if (*there && (*there)->isLink) {
    return Error(fmt::format(
        "{} is a symbolic link or junction, not a folder; the agent never follows one there - "
        "remove it",
        path));
  }
  if (*there && !(*there)->isDir) return Error(fmt::format("{} is not a folder - remove it", path));
  const bool created = !*there;
  if (found != nullptr) found->created = created;
  // Each step below the parent's handle refuses a link, even one swapped in just now.
  auto dir = top->MakeDirs(name);
  if (!dir) return dir.error();
  if (auto other = foreignOwner(path)) {
    return Error(fmt::format(
        "{} belongs to another account ({}); the agent uses only a folder of its own there - "
        "remove it",
        path, *other));
  }
  if (!replaceAccess && !created) return dir;
  if (Status st = ProtectPrivateDir(path); !st && found != nullptr) {
    found->protectError = st.error().Message();
  }
  return dir;
}

Result<DirHandle> MakeNewPrivateDir(const DirHandle& parent, const std::string& name) {
  auto there = parent.Stat(name);
  if (!there) return there.error();
  if (*there) {
    return Error(fmt::format("mkdir {}: the folder already exists", parent.PathOf(name)));
  }
  // Inherits the parent's private access list.
  return parent.MakeDirs(name);
}

}  // namespace cvagent
