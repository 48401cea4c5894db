#pragma once
// Small shared helpers of the work area: folder sizes, a best-effort copy, size texts.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace cvagent::tasks {

// Total size of the files below `path` (links not followed); stops at the first error and
// returns it with the sum so far.
struct DirSizeResult {
  int64_t bytes = 0;
  std::optional<Error> error;
};
DirSizeResult dirSizeChecked(const std::string& path);
// The same sum, skipping what cannot be read.
int64_t dirSize(const std::string& path);
// Best effort: failures are silent, callers go on either way.
void copyFile(const std::string& source, const std::string& target);
// "512 B", "1.50 KB", ... "1.00 TB"; larger sizes stay in TB.
std::string fmtSizeHuman(int64_t bytes);

}  // namespace cvagent::tasks
