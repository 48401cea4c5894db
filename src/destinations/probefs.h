#pragma once
// The file steps of the probes, in the platform's own calls: std::filesystem cannot express
// their flags, and on Windows its status calls go through the C runtime's stat, which
// refuses a share root written without a trailing backslash (\\host\share).

#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent::destinations {

// True when `path` names an existing folder (a share root in either form included).
bool IsExistingFolder(const std::string& path);

// Deletes the file `path`.
Status DeleteFileAt(const std::string& path);

// Creates `path` as a new empty file and closes it; fails if anything exists there.
Status CreateNewFile(const std::string& path);

// Creates or truncates `path` (permission 0644 where that applies) and writes `data`.
Status WriteFileTruncate(const std::string& path, std::string_view data);

}  // namespace cvagent::destinations
