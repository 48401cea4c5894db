/*
 * Passes console input through unchanged once it proves to be valid UTF-8, and refuses it
 * otherwise.
 */
#include "common/cp866.h"

#include "common/utf8.h"

namespace cvagent {

std::optional<std::string> EncodeConsoleInput(std::string_view utf8) {
  if (!utf8::Valid(utf8)) return std::nullopt;
  return std::string(utf8);
}

std::string ConsoleInputCodePageName() { return "UTF-8"; }

}  // namespace cvagent
