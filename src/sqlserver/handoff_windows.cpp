// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/wide.h"
#include "sqlserver/handoff.h"

namespace cvagent::sqlserver {

namespace {

// The text is allocated by the system and must be released with LocalFree once converted. Failure
// gives an empty string.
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
  // This first call has no buffer and only reports the length needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string out;
  if (len > 0) {
    std::vector<unsigned char> buf(len);
    if (GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
      // The SID pointer leads into buf, so it is turned into text while buf is still alive.
      out = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    }
  }
  CloseHandle(token);
  return out;
}

}  // namespace

// Windows gives each service an account named after it, so MSSQL$SQLEXPRESS is looked up as NT
// SERVICE\MSSQL$SQLEXPRESS. If it is not found, the folder's rights stay unchanged.
Status protectHandoffDir(const std::string& dir, const std::string& serviceName) {
  std::wstring account = Widen("NT SERVICE\\" + serviceName);
  DWORD sidLen = 0, domainLen = 0;
  SID_NAME_USE use;
  // Asks only for the two buffer sizes. A SID length still at zero afterwards means the account
  // was not found.
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidLen, nullptr, &domainLen, &use);
  std::vector<unsigned char> sid(sidLen > 0 ? sidLen : 1);
  std::vector<wchar_t> domain(domainLen > 0 ? domainLen : 1);
  if (sidLen == 0 || !LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidLen,
                                         domain.data(), &domainLen, &use)) {
    return Error(fmt::format("cannot find the SQL Server service account NT SERVICE\\{}: {}",
                             serviceName, LastWinError().Message()));
  }
  // D:P starts a list that takes nothing from the parent folder, and OICI passes each entry on to
  // files and subfolders. SYSTEM and the administrators get full access, the service account a
  // narrower mask.
  std::string sddl =
      "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + sidText(sid.data()) + ")";
  const std::string self = ownSid();
  // When the agent's own SID cannot be read, its entry is left out and the list is applied without
  // it.
  if (!self.empty()) sddl += "(A;OICI;FA;;;" + self + ")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wsddl = Widen(sddl);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wsddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return LastWinError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // A null list would grant access to everyone, so it is treated as an error and not applied.
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    LocalFree(sd);
    return WinError(ERROR_INVALID_SECURITY_DESCR);
  }
  std::wstring wdir = Widen(dir);
  // dacl points into sd, so sd may be freed only after this call.
  DWORD rc = SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return Error(fmt::format("cannot set access rights on {}: {}", dir, WinError(rc).Message()));
  }
  return {};
}

Status handToSQLServer(const std::string& path) {
  // The list holds just its header and no entries. Alone it would deny everyone, but the
  // UNPROTECTED flag lets the folder's inheritable entries flow in. This is needed because a file
  // moved within a volume keeps its earlier rights.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return LastWinError();
  std::wstring wpath = Widen(path);
  DWORD rc =
      SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  return {};
}

}  // namespace cvagent::sqlserver
