/*
 * Turns a fixed SDDL string into an access list and puts it on a folder in place of the one it
 * had.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

}  // namespace cvagent
