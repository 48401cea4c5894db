#pragma once
// A secret the agent must keep on disk to finish a job after a restart (the login that
// drops a verification database), sealed for this machine: DPAPI for the agent's own account
// on Windows; elsewhere AES-256-GCM under a random key in an owner-only file. The sealed
// form is printable text.

#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent {

// `keyFile` is where this platform keeps its key when it needs one (made on first use);
// Windows needs none.
Result<std::string> SealSecret(std::string_view secret, const std::string& keyFile);
// Fails when the text was not sealed on this machine (with this key) or was altered.
Result<std::string> OpenSealedSecret(std::string_view sealed, const std::string& keyFile);

}  // namespace cvagent
