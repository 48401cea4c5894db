#pragma once
// Console tools write UTF-8 or the OEM code page; anything that is not UTF-8 is read as
// code page 866 (Russian Windows consoles).

#include <string>
#include <string_view>

namespace cvagent {

bool isValidUTF8(std::string_view bytes);
std::string DecodeCP866(std::string_view bytes);

}  // namespace cvagent
