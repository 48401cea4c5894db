#include "common/cp866.h"

namespace cvagent {

std::optional<std::string> EncodeConsoleInput(std::string_view utf8) {
  if (!isValidUTF8(utf8)) return std::nullopt;
  return std::string(utf8);
}

std::string ConsoleInputCodePageName() { return "UTF-8"; }

}  // namespace cvagent
