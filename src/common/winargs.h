#pragma once
// Windows command lines and environment blocks as plain text, so both platforms can test
// them. Texts are UTF-8; the Windows runner widens them at the API boundary.

#include <optional>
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

// 7-Zip's own splitting: outside quotes a blank or a tab ends an argument, a double quote
// switches quoting on or off and is never part of an argument, and a backslash is literal.
// An argument holding a double quote therefore cannot be written at all: the reason, or
// empty when `arg` can be written.
std::string SevenZipArgRefusal(std::string_view arg);

// One argument for 7-Zip's splitting (wrapped in quotes where it holds blanks, tabs or is
// empty). Only for arguments SevenZipArgRefusal accepts.
std::string QuoteSevenZipArg(std::string_view arg);

// The program followed by the arguments written for 7-Zip, or none when an argument is
// refused.
std::optional<std::string> BuildSevenZipCommandLine(std::string_view program,
                                                    const std::vector<std::string>& args);

// `current` holds "NAME=VALUE" entries. Additions replace entries of the same name
// (names compare without regard to case) or are added; the result is sorted by name the
// way Windows keeps its environment blocks.
std::vector<std::string> MergeWindowsEnvironment(
    const std::vector<std::string>& current,
    const std::vector<std::pair<std::string, std::string>>& additions);

}  // namespace cvagent
