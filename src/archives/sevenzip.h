#pragma once
// What the agent relies on from the 7-Zip console program.

#include <string_view>

#include "common/clock.h"

namespace cvagent::archives {

// Encrypting, compressing and extracting runs may take as long as a dump.
inline constexpr Duration kSevenZipLimit = std::chrono::hours(48);
// Each run of the standard-input self-test.
inline constexpr Duration kSevenZipSelfTestLimit = std::chrono::seconds(30);

// 7-Zip's exit status 1 is a warning (a file it could not read); 2 and above are errors.
inline constexpr int kSevenZipWarningExit = 1;

// True when 7-Zip's output says a test or an extraction failed on the password.
bool sevenZipWrongPassword(std::string_view output);

}  // namespace cvagent::archives
