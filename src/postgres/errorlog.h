#pragma once
// Short texts for the report from pg_dump's error log: the real errors of a failed dump
// without the flood of harmless dependency-loop warnings, and a count of those warnings
// after a successful one.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"

namespace cvagent::postgres {

// Logs above this size are not read line by line.
inline constexpr int64_t kErrorLogParseLimit = 20 * 1024 * 1024;
inline constexpr size_t kMaxRetainedLines = 30;
inline constexpr size_t kMaxSummaryBytes = 3000;
inline constexpr size_t kMaxLogLine = 64 * 1024;

// The summary of a failed dump; `fullLogPath` is only named in the text. No text when the
// log is missing or empty.
Result<std::optional<std::string>> GetCleanErrorSummary(const std::string& logPath,
                                                        const std::string& fullLogPath);

// The warning count of a successful dump, as a sentence; no text when there were none.
Result<std::optional<std::string>> GetWarningSummary(const std::string& logPath);

// Copies of failed dumps' error logs kept in the agent's log folder, and the most of one
// log a copy holds (its end, where the real error is).
inline constexpr size_t kKeptFullLogs = 20;
inline constexpr int64_t kKeptFullLogBytes = 20 * 1024 * 1024;
inline constexpr const char* kKeptFullLogPrefix = "pg_dump-error-";

// Keeps a failed dump's error log where it outlasts the task: in `folder` as
// pg_dump-error-<yyyyMMdd_HHmmss>-<hex>.log, removing the oldest such copies beyond
// kKeptFullLogs. Returns the copy's path; a copy that could not be written in full is
// removed again and its reason returned.
Result<std::string> KeepFullLog(const std::string& logPath, const std::string& folder,
                                std::chrono::system_clock::time_point now);

}  // namespace cvagent::postgres
