#pragma once
// The agent's work area: the data folder, the temporary-files folder and private staging
// folders, and the start-up clean-up of what an earlier run left behind.

#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"

namespace cvagent::tasks {

// ProgramData (or the platform default) joined with CorvaneAgent. Creates nothing.
std::string defaultTempParent();
// TEMP_DIR (or the data folder) joined with cvtemp. Creates nothing.
std::string tempBase();
// A new private folder below the temp base, named by 32 random hexadecimal digits.
Result<std::string> StagingRoot();
// The new private folder `name` below the temp base. The temp base is made when missing and
// must be the agent's own folder, never a link (see OpenPrivateDir); `name` must not exist.
Result<std::string> newWorkFolder(const std::string& name);
// Creates the missing parents of `dir`, then `dir` itself, which must not exist yet: two
// staging folders must never share a name (say, when the random source failed).
Status createFreshDir(const std::string& dir);
// Takes the temp base for the life of this process. False when another agent that is still
// running holds it, or when the temp base is not the agent's own folder: what lies in the
// work area is then not a leftover.
bool claimWorkArea(Log& logger);
// Makes the temp base private and removes the agent's own leftovers in it and in the legacy
// staging folder: staging and self-test folders and tools' error logs, by their names, last
// changed more than `maxAge` ago; with a zero age, all of them (at start-up, when this agent
// has the work area to itself). A link or a folder of another account there is refused with
// a log line, and nothing below it is touched.
void CleanupOrphanedStaging(Log& logger, Duration maxAge);
int cleanupOrphansIn(const std::string& folder, Duration maxAge);
// Closes `path` to everybody but the system and administrators (owner-only on Linux).
Status protectPrivateDir(const std::string& path);
// A new, empty "corvane_err_<32 hex digits>.log" for a running tool's messages, in `dir` or,
// when empty, in the temp base (created private when missing). Readable by the agent's
// account only: the file itself is owner-only on Linux, and on Windows it takes the temp
// base's system-and-administrators-only rights.
Result<std::string> createErrorLog(const std::string& dir = {});

// Removes a work file (an error log, a partial copy) if it is there. On Windows an ended
// child's handle on it may linger for a moment, refusing the removal or keeping the file
// listed, so this waits up to 3 s for the file to be gone. Nothing to do for an empty path.
void RemoveWorkFile(const std::string& path);

}  // namespace cvagent::tasks
