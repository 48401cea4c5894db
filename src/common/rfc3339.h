#pragma once
// Times as RFC 3339 text, the form queue files keep them in.

#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace cvagent {

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset ("Z" for UTC).
std::string FormatRFC3339Nano(WallTime t);
// Any offset; fails outside what 64-bit nanoseconds since 1970 hold (1677 to 2262).
Result<WallTime> ParseRFC3339(std::string_view text);

}  // namespace cvagent
