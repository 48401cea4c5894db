#include "tasks/multidest.h"

#include <algorithm>

#include "common/background.h"
#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

bool isRemoteKind(const std::string& kind) {
  return kind == "s3" || kind == "sftp" || kind == "ftp" || kind == "webdav";
}

bool isKnownKind(const std::string& kind) {
  return kind == "local" || kind == "smb" || isRemoteKind(kind);
}

Status runWithHeartbeat(const APIClient* client, const std::string& activity,
                        std::function<Status()> work, Clock& clock) {
  std::function<void()> heartbeat;
  if (client != nullptr) heartbeat = [client, &activity] { protocol::PostHeartbeat(client, activity); };
  return AwaitWithHeartbeat<Status>(clock, kHeartbeatInterval, std::move(work), heartbeat);
}

Result<std::string> publishToTarget(const std::string& localPath, const std::string& relPath,
                                    bool isFile, const APIClient* client,
                                    const protocol::Target& target, Clock& clock) {
  const protocol::Destination& d = target.Destination;
  if (isRemoteKind(d.Kind)) {
    Status st = isFile ? destinations::RcloneCopyTo(localPath, relPath, client, d)
                       : destinations::RcloneCopyDirContents(localPath, relPath, client, d);
    if (!st) return st.error();
    return relPath;
  }
  std::string native = relPath;
  std::replace(native.begin(), native.end(), '/', paths::Separator(paths::Native()));
  const std::string dest = paths::Join(target.ResolvedPath, native);
  // The relative path comes from names the server sent; neither the copy nor the clean-up
  // of a failed copy may reach outside the storage.
  if (!pathInsideRoot(target.ResolvedPath, dest) || PathCrossesLink(target.ResolvedPath, dest)) {
    return Error(fmt::format("refusing to write {}: it is outside the storage folder {}", dest,
                             target.ResolvedPath));
  }
  Status st = runWithHeartbeat(
      client, "publishing to storage",
      [&]() -> Status {
        return isFile ? destinations::copyFileWithError(localPath, dest)
                      : destinations::copyDirWithError(localPath, dest);
      },
      clock);
  if (st) return dest;
  (void)RemoveTree(dest);
  return st.error();
}

std::vector<protocol::TargetResult> PublishToTargets(const std::string& localPath,
                                                     const std::string& relPath, bool isFile,
                                                     const APIClient* client, Log& logger,
                                                     const std::string& label,
                                                     const protocol::Task& task, Clock& clock) {
  std::vector<protocol::TargetResult> results;
  const size_t n = task.Targets.size();
  for (size_t i = 0; i < n; ++i) {
    const protocol::Target& target = task.Targets[i];
    logger.Printf("  [{}] publishing to storage {}/{} ({})...", label, i + 1, n,
                  target.Destination.Kind);
    protocol::TargetResult r;
    r.TargetIndex = static_cast<int>(i);
    auto stored = publishToTarget(localPath, relPath, isFile, client, target, clock);
    if (!stored) {
      logger.Printf("  [{}] storage {}/{} failed: {}", label, i + 1, n, stored.error().Message());
      r.Status = "failed";
      r.ErrorMessage = "Dump succeeded locally, but publishing to this storage failed: " +
                       stored.error().Message();
    } else {
      logger.Printf("  [{}] storage {}/{} published", label, i + 1, n);
      r.Status = "success";
      r.FilePath = *stored;
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace cvagent::tasks
