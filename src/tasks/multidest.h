#pragma once
// Publishing one finished output (a file or a folder) to every storage of a task, one after
// another; a storage that fails costs only its own copy.

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/progress.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::tasks {

using protocol::kHeartbeatInterval;

// Whether copies to the folder storage `d` travel over the network and so pass the agent's
// upload limit: a share, or a local storage on a UNC path (by `flavor`'s rules). Local disks
// are not limited.
bool CopiesCrossTheNetwork(const protocol::Destination& d, paths::Flavor flavor);

// Runs `work` in the background and posts a heartbeat with `activity` every 20 s of waiting
// on the environment's clock (none without a client).
// `progress`, when given, is appended to the activity of each heartbeat.
Status runWithHeartbeat(const Env& env, const std::string& activity, std::function<Status()> work,
                        Progress* progress = nullptr);

// Publishes to one storage; returns the stored path (full path for a folder storage, the
// relative path for a remote one). The copy is checked where it landed against `check`'s
// digest (or the one taken while copying) and removed when it differs; `check` tells how.
Result<std::string> publishToTarget(const Env& env, const std::string& localPath,
                                    const std::string& relPath, bool isFile,
                                    const protocol::Target& target, LandingCheck* check = nullptr);

// Reads the copy `name` below `dir` back and compares it with `expected`; a copy that
// differs (or cannot be read back) is removed. Logs nothing.
Status CheckLandedBelow(const Env& env, const DirHandle& dir, const std::string& name, bool isFile,
                        const CopyDigest& expected, const std::string& shown);

// The log line of one checked copy.
void LogLanded(const Env& env, const std::string& prefix, const std::string& where,
               const LandingCheck& check);

// One result per storage of task.Targets, in order. Never fails as a whole. `digest`, when
// given, receives the copy's digest once a storage holds a checked copy.
std::vector<protocol::TargetResult> PublishToTargets(const Env& env, const std::string& localPath,
                                                     const std::string& relPath, bool isFile,
                                                     const std::string& label,
                                                     const protocol::Task& task,
                                                     std::optional<CopyDigest>* digest = nullptr);

using protocol::IsKnownKind;
using protocol::IsRemoteKind;

}  // namespace cvagent::tasks
