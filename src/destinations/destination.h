#pragma once
// Making a local folder or an SMB share usable as a file-system path, and proving it
// writable.
//
// The blocking network calls sit behind NetworkApi; each runs as a background task whose
// answer the caller waits for at most its limit on an injected Clock, so a share server
// that does not answer never holds a caller (or the share's lock) longer than that.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "destinations/networkapi.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::destinations {

using protocol::Destination;

inline constexpr Duration kProbeLimit = std::chrono::seconds(30);
inline constexpr Duration kDisconnectLimit = std::chrono::seconds(30);
inline constexpr Duration kConnectLimit = std::chrono::seconds(30);

inline constexpr const char* kConnectTimeoutText =
    "Connection attempt timed out after 30s (network unresponsive or share server not "
    "answering).";

// A local or SMB storage without a folder: every file step would land in the agent's
// working folder (System32 for the service) and seem to succeed.
inline constexpr const char* kEmptyStoragePathText =
    "The storage has no folder path (unc_path is empty) - set the storage's path on the "
    "management server.";

// True when `path` is empty or only blanks.
bool IsBlank(const std::string& path);

struct ConnectResult {
  std::string path;  // unc_path unchanged on success, empty on failure
  bool ok = false;
  std::optional<std::string> error;
};

// Bounded on the environment's clock.
ConnectResult ConnectDestination(const Env& env, const Destination& destination);
ConnectResult ConnectDestination(const Destination& destination, NetworkApi& net,
                                 Clock& clock);

// True when a test file could be written in `path`.
bool TestDestinationWritable(const std::string& path, Log& logger);

// The process-wide lock of one share key (the lower-cased unc_path), created on first use.
// Entries live as long as the process, so the reference stays valid.
std::mutex& shareLock(const std::string& key);
// Test support: how many connection attempts wait for a share's lock now.
int shareLockWaitersForTest();

// The share key of a path: lower case, so differently written paths of one share match.
std::string ShareKey(const std::string& uncPath);

// The error the connect step gives when its limit passes; IsTimeout recognises it (and
// any error wrapping it).
const Error& errTimeout();
bool IsTimeout(const Error& error);

// Connects in a background task, waiting at most `limit`; errTimeout() when no answer came
// in time (the late answer is dropped).
Status wnetConnect(NetworkApi& net, Clock& clock, const std::string& path,
                   const std::string& user, const std::string& password,
                   Duration limit = kConnectLimit);

// Drops the connection to `path` in a background task, waiting at most `limit`.
void wnetDisconnect(NetworkApi& net, Clock& clock, const std::string& path,
                    Duration limit = kDisconnectLimit);

// The user name for a connection: `username`, prefixed by `domain` and a backslash when a
// domain is given (also when the user name is empty).
std::string ConnectUserName(const Destination& destination);

struct UNCParts {
  std::string host;
  std::string share;
  std::string subPath;  // forward slashes; empty when the path names only the share
};

// Splits \\host\share[\subpath] (either slash) into its parts.
Result<UNCParts> parseUNCPath(const std::string& path);

}  // namespace cvagent::destinations
