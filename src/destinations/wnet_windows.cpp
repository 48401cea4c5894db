/*
 * Connects and disconnects network shares through the Windows networking calls, turning UTF-8
 * strings into wide ones first, and puts the resulting codes into words.
 */
#include <windows.h>
#include <winnetwk.h>

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/wide.h"
#include "destinations/wnet.h"

namespace cvagent::destinations {

uint32_t wnetAddConnection(const std::string& path, const std::string& user,
                           const std::string& password) {
  // c_str() ends at the first NUL, so Windows would act on a shortened path.
  if (path.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  std::wstring remote = Widen(path);
  std::wstring wuser = Widen(user);
  std::wstring wpassword = Widen(password);

  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpRemoteName = remote.data();
  DWORD code = WNetAddConnection2W(&resource, wpassword.c_str(),
                                   user.empty() ? nullptr : wuser.c_str(), 0);
  // Wiped before the buffer is freed; SecureZeroMemory is not optimized away, as a plain memset
  // could be.
  SecureZeroMemory(wpassword.data(), wpassword.size() * sizeof(wchar_t));
  return code;
}

void wnetCancelConnection(const std::string& path) {
  if (path.find('\0') != std::string::npos) return;
  std::wstring remote = Widen(path);
  WNetCancelConnection2W(remote.c_str(), 0, TRUE);
}

std::string wnetErrorText(uint32_t code) {
  return fmt::format("System error {}: {}", code, TrimSpace(WinErrorText(code)));
}

}  // namespace cvagent::destinations
