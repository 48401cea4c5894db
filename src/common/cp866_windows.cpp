/*
 * Turns UTF-8 text into the bytes of the system's OEM code page, or yields none when a character
 * would be lost. The text goes through UTF-16, is converted once to learn the length and once to
 * fill the buffer, and is then decoded again and compared with what went in.
 */
#include <windows.h>

#include <string>

#include "common/cp866.h"
#include "common/utf8.h"
#include "common/wide.h"

namespace cvagent {

std::optional<std::string> EncodeConsoleInput(std::string_view utf8) {
  if (!utf8::Valid(utf8)) return std::nullopt;
  const UINT cp = GetOEMCP();
  if (cp == CP_UTF8) return std::string(utf8);
  const std::wstring wide = Widen(utf8);
  // WideCharToMultiByte fails on a length of zero, so empty text is answered here with empty
  // bytes.
  if (wide.empty()) return std::string();
  const int wlen = static_cast<int>(wide.size());
  // No best fit: "ł" must not become "l".
  BOOL usedDefault = FALSE;
  const int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), wlen, nullptr, 0,
                                    nullptr, &usedDefault);
  if (n <= 0 || usedDefault) return std::nullopt;
  std::string bytes(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide.data(), wlen, bytes.data(), n, nullptr,
                          &usedDefault) != n ||
      usedDefault) {
    return std::nullopt;
  }
  // Only what decodes back to the very same text counts.
  const int back = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
  // A differing length settles the comparison early.
  if (back != wlen) return std::nullopt;
  std::wstring decoded(static_cast<size_t>(back), L'\0');
  if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), n, decoded.data(), back) !=
          back ||
      decoded != wide) {
    return std::nullopt;
  }
  return bytes;
}

std::string ConsoleInputCodePageName() {
  const UINT cp = GetOEMCP();
  return cp == CP_UTF8 ? "UTF-8" : "OEM code page " + std::to_string(cp);
}

}  // namespace cvagent
