#pragma once
// UTF-8 <-> UTF-16 at the Windows API boundary, and Windows error texts. Windows build only.

#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's message for a Windows error code, without the trailing line end.
std::string WinErrorText(unsigned long code);

// An Error holding the system's text for `code`, with the code as its detail.
struct WinErrorCode {
  unsigned long code;
};
Error WinError(unsigned long code);
Error LastWinError();

}  // namespace cvagent
