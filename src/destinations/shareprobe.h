#pragma once
// Whether a share's folder can already be written with the agent's current rights, so no
// new connection is needed.

#include <string>

#include "common/clock.h"
#include "destinations/destination.h"

namespace cvagent::destinations {

inline constexpr const char* kProbePrefix = ".corvane-probe-";

// Checks in the file system itself, blocking: `path` is a folder, and a new file named
// kProbePrefix + a random number can be created there exclusively, closed and removed.
bool ProbeFolderWritable(const std::string& path);

// Runs net.FolderWritable(path) in a background task and waits at most `limit`; an empty
// path, any failure and no answer in time all give false.
bool shareAlreadyUsable(NetworkApi& net, Clock& clock, const std::string& path,
                        Duration limit = kProbeLimit);

}  // namespace cvagent::destinations
