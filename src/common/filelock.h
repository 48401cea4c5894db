#pragma once
// A lock held for the rest of the process's life, so that a second agent sharing the work
// area can tell that the first one still runs. The system drops it when the process ends,
// however it ends.

#include <string>

#include "common/dirhandle.h"
#include "common/error.h"

namespace cvagent {

// Opens `path` (made when missing) and takes it for the life of the process. False when
// another process (or an earlier call) holds it; an error when the file cannot be opened.
// A link at `path` is refused, never followed.
Result<bool> HoldFileLockForLife(const std::string& path);
// The same for the file `name` in the opened folder `dir`.
Result<bool> HoldFileLockForLife(const DirHandle& dir, const std::string& name);

}  // namespace cvagent
