// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <vector>

#include "common/fs.h"
#include "common/paths.h"
#include "common/privatedir.h"
#include "common/settings.h"
#include "common/wide.h"
#include "tasks/verifydb.h"

namespace cvagent::tasks {

namespace {

// SYSTEM, Administrators, or the account the agent runs as.
bool ownerIsTrusted(PSID owner) {
  if (owner == nullptr) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  bool same = false;
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid) != FALSE;
  }
  CloseHandle(token);
  return same;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::wstring w(text);
  LocalFree(text);
  return std::string(w.begin(), w.end());
}

}  // namespace

// Records name databases the agent drops: a link, or a folder another account owns, could
// hold what someone else put there, so it is refused. The data folder above it is closed to
// everybody but SYSTEM and Administrators, and so is the records folder itself.
Status prepareVerifyRecordsDir(const std::string& dir) {
  const std::string data = DataFolder();
  if (PathExists(data)) (void)ProtectPrivateDir(data);
  const std::wstring wdir = WinPath(dir);
  DWORD attrs = GetFileAttributesW(wdir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (Status st = CreateDirs(dir); !st) return st;
    if (PathExists(data)) (void)ProtectPrivateDir(data);
    return ProtectPrivateDir(dir);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Error(fmt::format("the records folder {} is a link: refused; remove it", dir));
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error(fmt::format("the records folder {} is not a folder: refused; remove it", dir));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  const bool trusted = ownerIsTrusted(owner);
  const std::string who = sidText(owner);
  LocalFree(sd);
  if (!trusted) {
    return Error(fmt::format(
        "the records folder {} belongs to another account ({}): refused; remove it", dir, who));
  }
  return ProtectPrivateDir(dir);
}

}  // namespace cvagent::tasks
