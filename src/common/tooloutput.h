#pragma once
// What a tool printed, as it reaches a message: the whole text streams into a private log
// file while the tool runs, and a message keeps only its beginning and its end, naming the
// file. A tool that prints gigabytes then costs disk, never memory or a giant report.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

// How much of each end of a long tool output goes into a message.
inline constexpr std::size_t kToolOutputKeep = 32 * 1024;
// How many kept tool logs stay; older ones go when a new one is made.
inline constexpr std::size_t kToolLogsKept = 20;

// The folder of kept tool logs: "tool-logs" in the agent's data folder.
std::string ToolLogFolder();

// A new, empty private file for one tool run's output in ToolLogFolder() (made private when
// missing), named by the time and random digits. Drops the oldest logs beyond kToolLogsKept.
Result<std::string> NewToolLog();

// Moves the finished log file `path` into ToolLogFolder() under a new tool log name and gives
// its new path (same rules as NewToolLog).
Result<std::string> KeepAsToolLog(const std::string& path);

struct ToolText {
  std::string text;  // decoded (code page 866 unless UTF-8), trimmed
  bool cut = false;  // the middle was left out; the file holds the whole text
};

// The text of a tool's output file, bounded: a file longer than twice `keep` gives its first
// and last `keep` bytes with a note between them of what was left out. With `logPath` set the
// note names it as where the whole text is. A missing or empty file gives "".
ToolText BoundedFileText(const std::string& path, std::string_view tool,
                         std::size_t keep = kToolOutputKeep, const std::string& logPath = {});

// The same rule for a text already in memory (a tool whose output is also its answer). When
// the text is cut, the whole of it is written to a new tool log, which the note names.
std::string BoundedToolText(std::string_view text, std::string_view tool,
                            std::size_t keep = kToolOutputKeep);

// Finishes a run's tool log: reads it bounded, keeps the file only when the text was cut
// (the message then names it) and removes it otherwise.
std::string TakeToolLog(const std::string& path, std::string_view tool,
                        std::size_t keep = kToolOutputKeep);

}  // namespace cvagent
