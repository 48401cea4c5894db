#pragma once
// What the agent relies on from the 7-Zip console program.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace cvagent::archives {

// Encrypting, compressing and extracting runs may take as long as a dump.
inline constexpr Duration kSevenZipLimit = std::chrono::hours(48);
// Each run of the standard-input self-test.
inline constexpr Duration kSevenZipSelfTestLimit = std::chrono::seconds(30);

// 7-Zip's exit status 1 is a warning (a file it could not read); 2 and above are errors.
inline constexpr int kSevenZipWarningExit = 1;

// How much of each end of a long error log goes into a report.
inline constexpr std::size_t kSevenZipReportKeep = 32 * 1024;

// True when 7-Zip's output says a test or an extraction failed on the password.
bool sevenZipWrongPassword(std::string_view output);

// 7-Zip's error log as report text, decoded and trimmed. A log longer than twice `keep`
// gives its first and last `keep` bytes with a note of what was left out between them, so
// a run that wrote gigabytes of warnings never lands in memory whole.
std::string sevenZipErrorLogText(const std::string& path, std::size_t keep = kSevenZipReportKeep);

}  // namespace cvagent::archives
