#pragma once
// The two file writes of the probes whose flags std::filesystem cannot express.

#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent::destinations {

// Creates `path` as a new empty file and closes it; fails if anything exists there.
Status CreateNewFile(const std::string& path);

// Creates or truncates `path` (permission 0644 where that applies) and writes `data`.
Status WriteFileTruncate(const std::string& path, std::string_view data);

}  // namespace cvagent::destinations
