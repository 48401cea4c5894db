#pragma once
// Folders only the agent may use (temporary files, the queue of undelivered reports):
// SYSTEM and Administrators only on Windows, the owner only (0700) elsewhere.

#include <string>

#include "common/error.h"

namespace cvagent {

// Replaces the folder's access rights; children inherit them on Windows.
Status ProtectPrivateDir(const std::string& path);

}  // namespace cvagent
