#pragma once
// Windows command lines and environment blocks as plain text, so both platforms can test
// them. Texts are UTF-8; the Windows runner widens them at the API boundary.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvagent {

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged
// (blanks, double quotes, empty arguments and trailing backslashes included).
std::string QuoteWindowsArg(std::string_view arg);

// The program name (quoted only when it holds blanks; it never holds a double quote)
// followed by the quoted arguments.
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// `current` holds "NAME=VALUE" entries. Additions replace entries of the same name
// (names compare without regard to case) or are added; the result is sorted by name the
// way Windows keeps its environment blocks.
std::vector<std::string> MergeWindowsEnvironment(
    const std::vector<std::string>& current,
    const std::vector<std::pair<std::string, std::string>>& additions);

}  // namespace cvagent
