#pragma once
// Remote storages through the external rclone tool: a throw-away remote per operation,
// handed to rclone in its child environment only (no configuration file ever touches the
// disk), rclone runs under a time limit with heartbeats, and the plain local copies that
// serve folder storages.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/digest.h"
#include "common/error.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/progress.h"
#include "protocol/env.h"
#include "protocol/types.h"

namespace cvagent::destinations {

// One remote, alive for one operation.
struct rcloneConfig {
  std::string remoteName;
  // RCLONE_CONFIG_<REMOTE>_<KEY> variables for rclone's environment: the remote's settings,
  // passwords obscured as rclone expects them.
  std::vector<std::pair<std::string, std::string>> env;
  std::string basePath;
  bool skipCertVerify = false;
  // Texts that must never show in an error we return (passwords, the S3 secret key).
  std::vector<std::string> secrets;

  // "remote:basePath/subPath".
  std::string target(std::string_view subPath) const;
};

Result<rcloneConfig> newRcloneConfig(const protocol::Destination& d);
Result<rcloneConfig> newS3RcloneConfig(const protocol::Destination& d);
Result<rcloneConfig> newSFTPRcloneConfig(const protocol::Destination& d);
Result<rcloneConfig> newFTPRcloneConfig(const protocol::Destination& d);
Result<rcloneConfig> newWebDAVRcloneConfig(const protocol::Destination& d);
Result<rcloneConfig> newSMBRcloneConfig(const protocol::Destination& d);

// The environment variables that define remote `remoteName` with `keys`. Refuses control
// characters in any name or value.
Result<std::vector<std::pair<std::string, std::string>>> rcloneConfigEnv(
    const std::string& remoteName, const std::map<std::string, std::string>& keys);

// Removes the configuration files with credentials that earlier versions of the agent wrote
// to the temporary folder `dir` ("corvane_rclone_cfg_<digits>.conf") and a crash left behind.
// Returns how many it removed.
int removeLeftoverRcloneConfigs(const std::string& dir);
// The same for the system's temporary folder, logged; run at start-up.
void CleanupRcloneConfigLeftovers(Log& logger);

// rclone's reversible "obscured" form of a password, as its configuration file expects it.
Result<std::string> rcloneObscure(std::string_view text);
Result<std::string> rcloneObscureWithIV(std::string_view text, std::string_view iv);

// The S3 "provider" value for an endpoint.
std::string s3Provider(const std::string& endpoint);

// Fixed limits of the operations.
inline constexpr Duration kRcloneTransferLimit = std::chrono::hours(6);
inline constexpr Duration kRcloneSizeLimit = std::chrono::minutes(15);
inline constexpr Duration kRcloneShortLimit = std::chrono::seconds(60);

// Runs rclone against `config` with `args` through the environment's runner; returns its
// standard output. With a client, a heartbeat carrying `activity` is posted every 20 s of
// waiting. Every operation below runs rclone this way; only the long ones post heartbeats.
Result<std::string> runRcloneWithTimeout(const rcloneConfig& config, Duration limit, const Env& env,
                                         const std::string& activity,
                                         const std::vector<std::string>& args);

Status RcloneCopyFrom(const std::string& subPath, const std::string& localFile, const Env& env,
                      const protocol::Destination& d);
Status RcloneCopyTo(const std::string& localFile, const std::string& subPath, const Env& env,
                    const protocol::Destination& d);
Status RcloneCopyDirContents(const std::string& localFolder, const std::string& subPath,
                             const Env& env, const protocol::Destination& d);
Status RcloneCopyDirContentsFrom(const std::string& subPath, const std::string& localFolder,
                                 const Env& env, const protocol::Destination& d);
Result<int64_t> RcloneSize(const std::string& subPath, const Env& env,
                           const protocol::Destination& d);
Status RcloneMkdir(const std::string& subPath, const Env& env, const protocol::Destination& d);
Status RcloneMoveTo(const std::string& from, const std::string& to, const Env& env,
                    const protocol::Destination& d);
// The same move under the transfer limit with heartbeats: on some remotes a move copies
// every object.
Status RcloneMoveToLong(const std::string& from, const std::string& to, const Env& env,
                        const std::string& activity, const protocol::Destination& d);
Status RcloneDeleteFile(const std::string& subPath, const Env& env, const protocol::Destination& d);
Status RclonePurge(const std::string& subPath, const Env& env, const protocol::Destination& d);

// Reads the "bytes" of rclone's `size --json` output.
Result<int64_t> parseRcloneSize(const std::string& output);

// The names directly in the remote folder `subPath`, folders with a trailing "/"; a folder
// that does not exist lists as empty.
Result<std::vector<std::string>> RcloneListNames(const std::string& subPath, const Env& env,
                                                 const protocol::Destination& d);

// Publishes the file or folder `local` to `subPath` without ever replacing anything there:
// it is uploaded under a temporary name beside its final one, moved to the final name only
// while that name is still free, and afterwards the object under the final name must be the
// one uploaded (its size). Another writer racing for the same name can only make this fail,
// never report someone else's copy as this one. Then the copy's bytes are checked where they
// landed: by the backend's own hash where it has one, compared with the same hash taken
// locally, otherwise by downloading and hashing it (unless LANDING_CHECK=size); a copy that
// differs is removed. `check` gives the digest when known and tells how the copy was checked.
Status RclonePublish(const std::string& local, const std::string& subPath, bool isFile,
                     const Env& env, const protocol::Destination& d, LandingCheck* check = nullptr);

// The strongest hash the remote computes itself (sha256, then sha1, then md5); none for
// remotes without one (WebDAV, FTP).
Result<std::optional<HashKind>> RcloneBackendHash(const Env& env, const protocol::Destination& d);
// The same, asked once per storage in this process (a failure is asked again): keyed by
// what decides the backend's hashes (kind, server, account), never by secrets.
Result<std::optional<HashKind>> RcloneStorageHash(const Env& env, const protocol::Destination& d);
void ForgetStorageHashesForTest();
// The remote's `kind` hash of every file of the copy at `subPath` ("" for a file itself; a
// folder's by name below it). An empty hash: the backend does not know this object's.
Result<std::map<std::string, std::string>> RcloneHashSum(const std::string& subPath, HashKind kind,
                                                         const Env& env,
                                                         const protocol::Destination& d);
// Tests act as a second writer between the upload and the move.
extern void (*rclonePublishBeforeMoveForTest)(const std::string& subPath);

// A stored absolute path below the storage's folder becomes relative to it; anything else
// comes back unchanged.
std::string normalizeRemoteSubPath(const std::string& path, const protocol::Destination& d);
std::string normalizeRemoteSubPath(const std::string& path, const protocol::Destination& d,
                                   paths::Flavor flavor);

// The bytes copied are added to `progress` when given.
Status copyFileWithError(const std::string& source, const std::string& target,
                         Progress* progress = nullptr);
Status copyDirWithError(const std::string& sourceFolder, const std::string& targetFolder,
                        Progress* progress = nullptr);

// The kind of a failed rclone run, from its exit code and its output.
ErrorKind rcloneFailureKind(int exitCode, std::string_view output);

}  // namespace cvagent::destinations
