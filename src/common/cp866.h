#pragma once
// Console tools write UTF-8 or the OEM code page; anything that is not UTF-8 is read as
// code page 866 (Russian Windows consoles).

#include <optional>
#include <string>
#include <string_view>

namespace cvagent {

std::string DecodeCP866(std::string_view bytes);

// The bytes a console program that decodes its input in this system's OEM code page reads
// back as the UTF-8 text `utf8`, or none when some character has no exact form there (a
// look-alike would be another password). POSIX consoles read UTF-8 itself.
std::optional<std::string> EncodeConsoleInput(std::string_view utf8);

// That code page for messages: "OEM code page 437", or "UTF-8".
std::string ConsoleInputCodePageName();

}  // namespace cvagent
