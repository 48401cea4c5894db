#include "tasks/multidest.h"

#include <algorithm>

#include "common/background.h"
#include "common/bwlimit.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/lowercase.h"
#include "common/pathrule.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/freespace.h"
#include "tasks/ledger.h"
#include "tasks/output.h"
#include "tasks/storage.h"
#include "tasks/utils.h"

namespace cvagent::tasks {

bool CopiesCrossTheNetwork(const protocol::Destination& d, paths::Flavor flavor) {
  if (d.Kind == "smb") return true;
  const std::string& p = d.UNCPath;
  if (d.Kind != "local" || flavor != paths::Flavor::kWindows || p.size() < 3 ||
      !paths::IsSeparator(p[0], flavor) || !paths::IsSeparator(p[1], flavor)) {
    return false;
  }
  // \\?\ and \\.\ name a local volume unless a UNC path follows.
  if ((p[2] == '?' || p[2] == '.') && (p.size() == 3 || paths::IsSeparator(p[3], flavor))) {
    return p.size() > 8 && LowerText(p.substr(4, 3)) == "unc" && paths::IsSeparator(p[7], flavor);
  }
  return true;
}

Status runWithHeartbeat(const Env& env, const std::string& activity, std::function<Status()> work,
                        Progress* progress) {
  std::function<void()> heartbeat;
  const APIClient* client = env.client;
  if (client != nullptr) {
    heartbeat = [client, &activity, progress] {
      protocol::PostHeartbeat(client, WithProgress(activity, progress));
    };
  }
  return AwaitWithHeartbeat<Status>(env.clock, kHeartbeatInterval, std::move(work), heartbeat);
}

namespace {

// Called with every piece before it is written.
using Throttle = std::function<void(std::string_view)>;

Throttle throttleFor(const protocol::Destination& d) {
  if (!CopiesCrossTheNetwork(d, paths::Native()) ||
      LimitSetting(TransferDirection::kUpload).Unlimited()) {
    return {};
  }
  return [](std::string_view piece) {
    ShareBucket(TransferDirection::kUpload).Take(static_cast<int64_t>(piece.size()));
  };
}

// Copies the folder `source` to the new folder `rel` below `dir`, every step below the held
// folder. Links in the source are refused, as a walk that never leaves it must. Each file's
// digest is taken as it is copied.
Status copyTreeInto(const DirHandle& dir, const std::string& rel, const std::string& source,
                    std::vector<FileDigest>& written, const Throttle& throttle,
                    Progress& progress) {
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
      BackgroundDigester dg;
      copied = dir.CopyNewFile(to, e.path, [&](std::string_view p) {
        if (throttle) throttle(p);
        dg.Update(p);
        progress.AddDone(static_cast<int64_t>(p.size()));
      });
      std::string name = *below;
      std::replace(name.begin(), name.end(), sep, '/');
      if (copied) written.push_back(dg.Finish(std::move(name)));
    }
    return copied.ok();
  });
  if (!copied) return copied;
  return walked;
}

}  // namespace

Status CheckLandedBelow(const Env& env, const DirHandle& dir, const std::string& name,
                        bool isFile, const CopyDigest& expected, const std::string& shown) {
  if (landing_detail::gSkipForBench) return OkStatus();
  if (landedBeforeCheckForTest != nullptr) landedBeforeCheckForTest(shown);
  Result<CopyDigest> found = Error("not read");
  Status read = runWithHeartbeat(env, "checking the copy in the storage", [&]() -> Status {
    found = DigestBelow(dir, name, isFile);
    return OkStatus();
  });
  std::optional<Error> bad;
  if (!found) {
    bad = Wrap(fmt::format("The copy at {} could not be read back to check it", shown),
               found.error());
  } else {
    bad = CompareLanded(shown, expected, *found);
  }
  if (!bad) return read;
  // The copy has the agent's own unique name: what differs is never anyone else's.
  (void)dir.Remove(name);
  return *bad;
}

void LogLanded(const Env& env, const std::string& prefix, const std::string& where,
               const LandingCheck& check) {
  if (!check.digest) return;
  env.log.Printf("{}copy at {} checked: {} bytes, sha256 {}, {}", prefix, where,
                 check.digest->size, check.digest->sha256, check.how);
}

Result<std::string> publishToTarget(const Env& env, const std::string& localPath,
                                    const std::string& relPath, bool isFile,
                                    const protocol::Target& target, LandingCheck* check) {
  LandingCheck own;
  if (check == nullptr) check = &own;
  const protocol::Destination& d = target.Destination;
  // The relative path comes from names the server sent.
  if (Status st = pathrule::CheckRemoteInside(relPath); !st) return st.error();
  if (IsRemoteKind(d.Kind)) {
    Status st = destinations::RclonePublish(localPath, relPath, isFile, env, d, check);
    if (!st) return st.error();
    return relPath;
  }
  std::string native = relPath;
  std::replace(native.begin(), native.end(), '/', paths::Separator(paths::Native()));
  const std::string dest = paths::Join(target.ResolvedPath, native);
  // Neither the copy nor the clean-up of a failed copy may reach outside the storage.
  if (!pathrule::InsideRoot(target.ResolvedPath, dest)) {
    return Error(fmt::format("refusing to write {}: it is outside the storage folder {}", dest,
                             target.ResolvedPath));
  }
  // Every step below the storage is taken from the opened storage folder: a link on the way
  // fails the copy, and the commit happens in the folder that was checked.
  auto root = OpenStorageFolder(target.ResolvedPath);
  if (!root) return root.error();
  // Before any folder of the copy is made, so a refusal leaves nothing in the storage.
  if (FreeSpaceCheckOn()) {
    int64_t size = 0;
    if (isFile) {
      auto st = StatEntry(localPath);
      size = st ? st->size : 0;
    } else {
      size = dirSize(localPath);
    }
    if (Status room = CheckFreeSpace(env, relPath, *root, target.ResolvedPath,
                                     static_cast<uint64_t>(size), "the copy " + relPath);
        !room) {
      return room.error();
    }
  }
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
  BackgroundDigester fileDigest;
  std::vector<FileDigest> written;
  const Throttle throttle = throttleFor(d);
  // Bytes copied against the copy's size, for the heartbeats.
  Progress progress(env.clock);
  Status st = runWithHeartbeat(
      env, "publishing to storage",
      [&]() -> Status {
        progress.SetTotal(dirSize(localPath), TotalKind::kExact);
        if (isFile && landing_detail::gSkipForBench) {
          return dir.CopyNewFile(paths::Base(tmp), localPath, throttle);
        }
        return isFile ? dir.CopyNewFile(paths::Base(tmp), localPath,
                                        [&](std::string_view p) {
                                          if (throttle) throttle(p);
                                          fileDigest.Update(p);
                                          progress.AddDone(static_cast<int64_t>(p.size()));
                                        })
                      : copyTreeInto(dir, paths::Base(tmp), localPath, written, throttle,
                                     progress);
      },
      &progress);
  if (st) st = dir.Rename(paths::Base(tmp), name);
  if (!st) (void)dir.Remove(paths::Base(tmp));
  ForgetTemporaryName(tmp);
  if (!st) return st.error();
  // What was written is what the copy must be, unless another storage already told.
  if (!check->digest) {
    if (isFile) {
      CopyDigest d1;
      d1.files.push_back(fileDigest.Finish(""));
      d1.size = d1.files[0].size;
      d1.sha256 = d1.files[0].sha256;
      check->digest = std::move(d1);
    } else {
      check->digest = FolderDigest(std::move(written), std::nullopt);
    }
  }
  st = CheckLandedBelow(env, dir, name, isFile, *check->digest, dest);
  if (!st) return st.error();
  check->how = "read back from the storage";
  return dest;
}

std::vector<protocol::TargetResult> PublishToTargets(const Env& env, const std::string& localPath,
                                                     const std::string& relPath, bool isFile,
                                                     const std::string& label,
                                                     const protocol::Task& task,
                                                     std::optional<CopyDigest>* digest) {
  Log& logger = env.log;
  LandingCheck check;
  std::vector<protocol::TargetResult> results;
  const size_t n = task.Targets.size();
  for (size_t i = 0; i < n; ++i) {
    const protocol::Target& target = task.Targets[i];
    logger.Printf("  [{}] publishing to storage {}/{} ({})...", label, i + 1, n,
                  target.Destination.Kind);
    protocol::TargetResult r;
    r.TargetIndex = static_cast<int>(i);
    auto stored = publishToTarget(env, localPath, relPath, isFile, target, &check);
    if (!stored) {
      logger.Printf("  [{}] storage {}/{} failed: {}", label, i + 1, n, stored.error().Message());
      r.Status = "failed";
      r.ErrorMessage = "Dump succeeded locally, but publishing to this storage failed: " +
                       stored.error().Message();
    } else {
      logger.Printf("  [{}] storage {}/{} published", label, i + 1, n);
      LogLanded(env, fmt::format("  [{}] storage {}/{} ", label, i + 1, n), *stored, check);
      if (!IsRemoteKind(target.Destination.Kind) && check.digest) {
        RecordCopy(env, *stored, isFile, *check.digest);
      }
      if (digest != nullptr && !*digest) *digest = check.digest;
      r.Status = "success";
      r.FilePath = *stored;
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace cvagent::tasks
