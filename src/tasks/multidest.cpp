#include "tasks/multidest.h"

#include <algorithm>

#include "common/background.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/output.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

Status runWithHeartbeat(const Env& env, const std::string& activity, std::function<Status()> work) {
  std::function<void()> heartbeat;
  const APIClient* client = env.client;
  if (client != nullptr) heartbeat = [client, &activity] { protocol::PostHeartbeat(client, activity); };
  return AwaitWithHeartbeat<Status>(env.clock, kHeartbeatInterval, std::move(work), heartbeat);
}

namespace {

// Copies the folder `source` to the new folder `rel` below `dir`, every step below the held
// folder. Links in the source are refused, as a walk that never leaves it must.
Status copyTreeInto(const DirHandle& dir, const std::string& rel, const std::string& source) {
  auto made = dir.MakeDirs(rel);
  if (!made) return made.error();
  const char sep = paths::Separator(paths::Native());
  Status copied = OkStatus();
  Status walked = WalkTree(source, [&](const TreeEntry& e) {
    if (!copied.ok()) return false;
    auto below = paths::Rel(source, e.path, paths::Native());
    if (!below || *below == ".") return true;
    const std::string to = rel + sep + *below;
    if (e.isLink) {
      copied = Error(fmt::format("copy {}: it is a link, which is never followed", e.path));
    } else if (e.isDir) {
      auto sub = made->MakeDirs(*below);
      if (!sub) copied = sub.error();
    } else {
      copied = dir.CopyNewFile(to, e.path);
    }
    return copied.ok();
  });
  if (!copied) return copied;
  return walked;
}

}  // namespace

Result<std::string> publishToTarget(const Env& env, const std::string& localPath,
                                    const std::string& relPath, bool isFile,
                                    const protocol::Target& target) {
  const protocol::Destination& d = target.Destination;
  // The relative path comes from names the server sent.
  if (Status st = CheckRelativePath(relPath); !st) return st.error();
  if (IsRemoteKind(d.Kind)) {
    Status st = destinations::RclonePublish(localPath, relPath, isFile, env, d);
    if (!st) return st.error();
    return relPath;
  }
  std::string native = relPath;
  std::replace(native.begin(), native.end(), '/', paths::Separator(paths::Native()));
  const std::string dest = paths::Join(target.ResolvedPath, native);
  // Neither the copy nor the clean-up of a failed copy may reach outside the storage.
  if (!pathInsideRoot(target.ResolvedPath, dest)) {
    return Error(fmt::format("refusing to write {}: it is outside the storage folder {}", dest,
                             target.ResolvedPath));
  }
  // Every step below the storage is taken from the opened storage folder: a link on the way
  // fails the copy, and the commit happens in the folder that was checked.
  auto root = OpenStorageFolder(target.ResolvedPath);
  if (!root) return root.error();
  const std::string relFolder = paths::Dir(native);
  const bool top = relFolder.empty() || relFolder == ".";
  Result<DirHandle> opened = top ? std::move(root) : root->MakeDirs(relFolder);
  if (!opened) return opened.error();
  const DirHandle& dir = *opened;
  const std::string name = paths::Base(dest);
  auto there = dir.Stat(name);
  if (!there) return there.error();
  if (*there) {
    return Error(fmt::format("{} already exists in the storage; an existing copy is never "
                             "replaced",
                             dest));
  }
  RemoveStaleTemporaries(dir);
  // Copied under a temporary name; only the whole copy takes the real one. The copy is
  // written below the held folder, so a folder swapped for a link meanwhile cannot carry it
  // out of the storage.
  const std::string tmp = TemporaryNameFor(dest);
  Status st = runWithHeartbeat(env, "publishing to storage", [&]() -> Status {
    return isFile ? dir.CopyNewFile(paths::Base(tmp), localPath)
                  : copyTreeInto(dir, paths::Base(tmp), localPath);
  });
  if (st) st = dir.Rename(paths::Base(tmp), name);
  if (!st) (void)dir.Remove(paths::Base(tmp));
  ForgetTemporaryName(tmp);
  if (st) return dest;
  return st.error();
}

std::vector<protocol::TargetResult> PublishToTargets(const Env& env, const std::string& localPath,
                                                     const std::string& relPath, bool isFile,
                                                     const std::string& label,
                                                     const protocol::Task& task) {
  Log& logger = env.log;
  std::vector<protocol::TargetResult> results;
  const size_t n = task.Targets.size();
  for (size_t i = 0; i < n; ++i) {
    const protocol::Target& target = task.Targets[i];
    logger.Printf("  [{}] publishing to storage {}/{} ({})...", label, i + 1, n,
                  target.Destination.Kind);
    protocol::TargetResult r;
    r.TargetIndex = static_cast<int>(i);
    auto stored = publishToTarget(env, localPath, relPath, isFile, target);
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
