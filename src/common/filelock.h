#pragma once
// A lock held for the rest of the process's life, so that a second agent sharing the work
// area can tell that the first one still runs. The system drops it when the process ends,
// however it ends.

#include <string>

#include "common/error.h"

namespace cvagent {

// Opens `path` (made when missing) and takes it for the life of the process. False when
// another process (or an earlier call) holds it; an error when the file cannot be opened.
Result<bool> HoldFileLockForLife(const std::string& path);

}  // namespace cvagent
