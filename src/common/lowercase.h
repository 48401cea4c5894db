#pragma once

#include <string>
#include <string_view>

namespace cvagent {

// Lower case for ASCII and the Latin, Greek and Cyrillic letters of share names and system
// messages; other characters and invalid UTF-8 bytes are kept as they are.
std::string LowerText(std::string_view text);

}  // namespace cvagent
