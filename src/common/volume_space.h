#pragma once
// Free space on the volume of an opened folder: work that would fill the disk is refused
// before it starts.

#include <cstdint>

#include "common/dirhandle.h"
#include "common/error.h"

namespace cvagent {

// Bytes the agent's account may still write on the volume that holds `dir` (quotas and
// the blocks kept for the superuser left out), measured through the open handle.
Result<uint64_t> FreeBytes(const DirHandle& dir);

}  // namespace cvagent
