#pragma once
// Texts in the forms the management server and operators know: Go-style quoting,
// durations and exit statuses.

#include <string>
#include <string_view>

#include "common/clock.h"

namespace cvagent {

// Double-quoted with Go's escapes (\" \\ \n \t \xNN \uNNNN); printable Unicode kept.
std::string Quote(std::string_view s);

// Hours, minutes and seconds with unit letters and no blanks: 48h0m0s, 10m0s, 15s, 1.5s,
// 250ms, 0s.
std::string FormatDuration(Duration d);

// "exit status N".
std::string ExitStatusText(int code);

// Strips white space (Unicode sense for ASCII and the common non-ASCII blanks) at both ends.
std::string TrimSpace(std::string_view s);

}  // namespace cvagent
