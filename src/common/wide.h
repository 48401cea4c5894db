#pragma once
// UTF-8 <-> UTF-16 at the Windows API boundary, and Windows error texts. Windows build only.

#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// `path` for a Win32 file call. A path that reaches the 260-character limit goes out in the
// extended-length form (\\?\C:\... or \\?\UNC\server\share\...), normalised first as
// Windows itself would (separators, "." and "..", trailing dots and blanks), because that
// form is taken literally. Shorter paths are passed as they are.
std::wstring WinPath(std::string_view utf8);

// The system's message for a Windows error code, without the trailing line end.
std::string WinErrorText(unsigned long code);

// An Error holding the system's text for `code`, with the code as its detail.
struct WinErrorCode {
  unsigned long code;
};
Error WinError(unsigned long code);
Error LastWinError();

}  // namespace cvagent
