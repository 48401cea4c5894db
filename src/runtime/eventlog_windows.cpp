#include <windows.h>

#include "common/wide.h"
#include "runtime/eventlog.h"

namespace cvagent::runtime {

namespace {
// The registered message file (EventCreate.exe) holds "%1" for the ids 1 to 1000, so the
// entry shows our text as it is.
constexpr DWORD kEventId = 1;
}  // namespace

Status WriteEventLogError(const std::string& source, const std::string& text) {
  HANDLE h = RegisterEventSourceW(nullptr, Widen(source).c_str());
  if (h == nullptr) return LastWinError();
  const std::wstring message = Widen(text);
  LPCWSTR strings[1] = {message.c_str()};
  const BOOL ok =
      ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, kEventId, nullptr, 1, 0, strings, nullptr);
  const DWORD err = ok ? 0 : GetLastError();
  DeregisterEventSource(h);
  if (!ok) return WinError(err);
  return OkStatus();
}

}  // namespace cvagent::runtime
