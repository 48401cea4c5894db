#pragma once
// Folders only the agent may use (temporary files, the queue of undelivered reports):
// SYSTEM and Administrators only on Windows, the owner only (0700) elsewhere.

#include <string>

#include "common/dirhandle.h"
#include "common/error.h"

namespace cvagent {

// Replaces the folder's access rights; children inherit them on Windows.
Status ProtectPrivateDir(const std::string& path);

// What OpenPrivateDir found besides the folder.
struct PrivateDirFound {
  bool created = false;  // it was missing and has been made
  bool wasOpen = false;  // it was the agent's, but others could use it: now closed again
  // Why its access could not be closed to others; the folder is still given.
  std::string protectError;
};

// Opens the folder `name` in `parent` (made when missing, like `parent` itself) as one of the
// agent's own: never through a symbolic link or junction, owned by the agent's account (on
// Windows SYSTEM, Administrators or the account itself) and closed to everybody else. A
// parent that every account may change without the sticky bit is refused too, since anyone
// could swap the folder there for a link later. The error says what was found, for the log.
// On Windows the access list is replaced (and passed down to everything below) only with
// `replaceAccess` or when the folder was just made: it is a walk of the whole tree.
Result<DirHandle> OpenPrivateDir(const std::string& parent, const std::string& name,
                                 PrivateDirFound* found = nullptr, bool replaceAccess = true);

// Makes the new folder `name` in `parent`, private, and opens it; fails when anything of that
// name is there already (a link included), so two users never share one.
Result<DirHandle> MakeNewPrivateDir(const DirHandle& parent, const std::string& name);

}  // namespace cvagent
