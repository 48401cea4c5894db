/*
 * Converts between UTF-8 text and std::filesystem paths and puts error codes into words, leaning
 * on the platform's LongPathText and SystemErrorText.
 */
#include "common/fs.h"

namespace cvagent {

std::filesystem::path FsPath(std::string_view utf8) {
  const std::string text = LongPathText(utf8);
  // char8_t makes the path constructor read the bytes as UTF-8, not in the local code page.
  std::u8string s(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return std::filesystem::path(s);
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string ErrorCodeText(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return SystemErrorText(ec.value());
  return ec.message();
}

}  // namespace cvagent
