#pragma once
// Platform file operations behind the rclone remotes and the local copies: exclusive
// owner-only files, streamed copies, whole-buffer writes.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/progress.h"

namespace cvagent::destinations::detail {

// The operating system's temporary folder.
std::string osTempDir();

// Creates `path` (failing when anything exists there) so that only its owner can read or
// write it, and writes `content`. On a failed write the file is removed again.
// `createFailed` tells which step failed.
Status writeNewPrivateFile(const std::string& path, std::string_view content, bool& createFailed);

// Best effort.
void removeFile(const std::string& path);

// Creates `path` and its missing parents (0755).
Status mkdirAll(const std::string& path);

// Streams `source` into `target` (created or truncated, 0666 before the mask), creating
// the target's folder first. Errors carry the copy's step texts. The bytes copied are added
// to `progress` as they go, when given.
Status copyFileStreaming(const std::string& source, const std::string& target,
                         Progress* progress = nullptr);

// Writes `data` to `path`, created or truncated with permission 0644. With `flush` the data
// has reached the storage itself (not just the system's write cache) when this returns.
Status writeWholeFile(const std::string& path, std::string_view data, bool flush = false);

// Writes `total` bytes to `path` (created or truncated, permission 0644) without holding
// them in memory: `next(offset)` returns the piece that starts at `offset` (never empty;
// only as much of it as is still missing is written). `flush` as for writeWholeFile.
Status writeGeneratedFile(const std::string& path, int64_t total,
                          const std::function<std::string_view(int64_t offset)>& next,
                          bool flush = false);

}  // namespace cvagent::destinations::detail
