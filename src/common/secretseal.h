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
// Windows needs none. The key is used only when it is a plain file of the agent's own
// account that nobody else may read or write. A damaged key (cut short by a crash) is
// replaced only when `replaceDamagedKey` says that nothing sealed with it is still needed.
Result<std::string> SealSecret(std::string_view secret, const std::string& keyFile,
                               bool replaceDamagedKey = false);
// Fails when the text was not sealed on this machine (with this key) or was altered.
Result<std::string> OpenSealedSecret(std::string_view sealed, const std::string& keyFile);

}  // namespace cvagent
