#pragma once
// The hand-off folder between the agent and SQL Server, which runs under its own account:
// the platform parts of opening it to exactly that account and the agent, and of every step
// the agent takes inside it. SQL Server's account may write there, so whatever the agent
// finds in the folder may have been put there by it: nothing in it is followed as a link,
// and only what the agent checked is moved or opened up.

#include <memory>
#include <string>

#include "common/dirhandle.h"
#include "common/error.h"

namespace cvagent::sqlserver {

// The folder that holds the default hand-off folders ("cvmssql"). On Linux it lies outside
// the agent's private data folder, which SQL Server's account cannot pass through.
std::string handoffRoot();

// Creates (when missing) and opens `root`/`folderName`, refusing a link or a folder of
// another account at either level, and gives both the access rights for the SQL Server
// service `serviceName`.
Result<DirHandle> prepareHandoffDir(const std::string& root, const std::string& folderName,
                                    const std::string& serviceName);

// Whether the folder belongs to the agent's own account (always on Windows, where the
// folder above it is closed to SQL Server's account).
Status handoffDirIsOurs(const DirHandle& dir);

// Moves `from` (a file in the agent's own area) to the new name `name` in the hand-off
// folder; an existing entry of that name is never replaced or followed.
Status moveIntoHandoff(const std::string& from, const DirHandle& dir, const std::string& name);

// Makes the file `name`, moved into the hand-off folder, take the folder's access rights.
// A link or anything but a plain file at that name is refused and left as it is.
Status handToSQLServer(const DirHandle& dir, const std::string& name);

// Moves the plain file `name` that SQL Server wrote into the hand-off folder to `to`. What
// is moved is the file that was checked: a link, or anything swapped in for it meanwhile,
// is refused.
Status takeFromSQLServer(const DirHandle& dir, const std::string& name, const std::string& to);

// A lock on a hand-off folder, released when destroyed or when the process ends. Agents
// hold it shared while a copy of theirs is in the folder; the start-up clean-up takes it
// alone, so it never removes a live agent's copy.
class HandoffLock {
 public:
  virtual ~HandoffLock() = default;
};
// Shared; waits a while for a clean-up that holds the folder.
Result<std::unique_ptr<HandoffLock>> lockHandoffShared(const DirHandle& dir);
// Alone; null when another process uses the folder.
Result<std::unique_ptr<HandoffLock>> lockHandoffAlone(const DirHandle& dir);

}  // namespace cvagent::sqlserver
