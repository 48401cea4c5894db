/*
 * Finishes a task once its dumps are done: for the stack layout it shifts generations and sends
 * the held results, then it deletes the old copies the server listed and reports which run ids are
 * gone. completeTaskRotation is the entry point and hands tasks with several storages to
 * completeMultiTaskRotation, which repeats the steps per storage. Both use
 * deleteRotationCandidates, which checks each path against its storage before deleting. Copies in
 * former storages go last. Failures are logged and the remaining work goes on, so one bad copy or
 * storage does not hold up the others.
 */
#include "tasks/rotation.h"

#include "common/cleanup.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/pathrule.h"
#include "destinations/destination.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/reports.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

using protocol::AgentReportItem;
using protocol::Task;

namespace {

// rclone's deletefile refuses a folder (a directory-format dump) with the same words it
// uses for a missing file. A path with content below it goes with purge; a missing one stays
// a failure, also on object stores, where purging a missing folder succeeds.
Status deleteRemoteCandidate(const Env& env, const std::string& path,
                             const protocol::Destination& d) {
  const Env quiet = env.WithClient(nullptr);
  Status st = destinations::RcloneDeleteFile(path, quiet, d);
  if (st) return st;
  // A purge removes everything below: only ever strictly inside the storage.
  if (!pathrule::RemoteInside(path)) return st;
  // An unreadable size or 0 bytes returns the first error unchanged, so a missing path is not
  // mistaken for a deleted one.
  auto bytes = destinations::RcloneSize(path, quiet, d);
  if (!bytes || *bytes == 0) return st;
  // When the purge fails too, the caller still sees the error from the file delete.
  if (destinations::RclonePurge(path, quiet, d)) return OkStatus();
  return st;
}

// Deletes a copy below the opened storage folder. The path is judged inside by where it
// leads from the opened folder, not by its text: on a case-sensitive folder "STORE\\x" is
// not "store\\x", whatever an upper-cased comparison says.
Status removeLocalCandidate(const DirHandle& root, const std::string& rootPath,
                            const std::string& path, const std::string& rel, bool& refused) {
  // Tells the caller which kind of failure it has: refused means the path was not accepted and
  // nothing was touched, while an error with refused false means the delete itself failed.
  refused = false;
  auto seen = root.Stat(rel);
  if (!seen) {
    refused = true;
    return seen.error();
  }
  const auto outside = [&] {
    refused = true;
    return Error(fmt::format("it is outside the storage root {}", Quote(rootPath)));
  };
  if (!*seen) {
    // Gone from the storage; but when the path as written still names something, that is
    // not the storage's entry.
    if (StatEntry(path)) return outside();
    // An already missing copy counts as deleted, so its run id is reported and the server can stop
    // listing it.
    return OkStatus();
  }
  auto same = root.SameEntry(rel, path);
  if (!same || !*same) return outside();
  Status st = root.Remove(rel);
  // The error log written beside a copy goes only after the copy itself, and failing to remove it
  // does not turn the delete into a failure.
  if (st) (void)root.Remove(rel + ".err.log");
  return st;
}

}  // namespace

// Returns the run ids whose copies are gone, including those found already missing. Refused and
// failed ones are left out, so the server is not told they were deleted. For a remote storage root
// is not used; for a local one it is the folder each path must lie below.
std::vector<int64_t> deleteRotationCandidates(const Env& env, int64_t taskID, bool remote,
                                              const std::string& root,
                                              const std::vector<protocol::RotationCandidate>& list,
                                              const protocol::Destination& destination,
                                              bool ownHeartbeat) {
  Log& logger = env.log;
  Clock& clock = env.clock;
  std::vector<int64_t> deleted;
  TimePoint lastHeartbeat = clock.Now();
  // The storage folder is opened once; every delete is a step below that handle.
  std::optional<Result<DirHandle>> opened;
  // Filled only for a local storage with something to delete, which is exactly when the loop
  // dereferences it. A failed open is kept as well and logged for each candidate.
  if (!remote && !list.empty()) opened.emplace(DirHandle::Open(root));
  for (const protocol::RotationCandidate& c : list) {
    Status st;
    if (remote) {
      if (!pathrule::RemoteInside(c.FilePath)) {
        logger.Printf("Refusing to delete {}: not a path inside the storage", Quote(c.FilePath));
        continue;
      }
      st = deleteRemoteCandidate(env, c.FilePath, destination);
    } else {
      // This first check compares the path's text and yields the part below root.
      // removeLocalCandidate then confirms on the file system that both name the same entry.
      const std::optional<std::string> rel = pathrule::BelowRoot(root, c.FilePath);
      if (!rel) {
        logger.Printf("Refusing to delete {}: it is outside the storage root {}", Quote(c.FilePath),
                      Quote(root));
        continue;
      }
      const Result<DirHandle>& storage = *opened;
      if (!storage) {
        logger.Printf("Failed to delete old backup {}: {}", c.FilePath,
                      storage.error().Message());
        continue;
      }
      // A link below the root fails the step; the copy itself may be a link, which is removed
      // as the link.
      bool refused = false;
      st = removeLocalCandidate(*storage, root, c.FilePath, *rel, refused);
      if (refused) {
        logger.Printf("Refusing to delete {}: {}", Quote(c.FilePath), st.error().Message());
        continue;
      }
    }
    if (!st) {
      logger.Printf("Failed to delete old backup {}: {}", c.FilePath, st.error().Message());
    } else {
      deleted.push_back(c.RunID);
    }
    // Checked between deletes, so one long delete posts nothing while it runs. Refused candidates
    // skip it through continue.
    if (ownHeartbeat && clock.Now() - lastHeartbeat >= kHeartbeatInterval) {
      protocol::PostHeartbeat(env.client, fmt::format("Rotating old backups (task {})", taskID));
      lastHeartbeat = clock.Now();
    }
  }
  return deleted;
}

// Handles storages the task no longer writes to. Each is independent: an unknown kind is passed
// over silently, an unreachable one is logged, and the loop moves on to the next.
void rotateFormerStorages(const Env& env, const Task& task, protocol::ReportSender* sender) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  for (const protocol::Target& t : task.CleanupTargets) {
    if (t.RotationDelete.empty()) continue;
    const std::string& kind = t.Destination.Kind;
    if (!IsKnownKind(kind)) continue;
    std::vector<int64_t> deleted;
    if (IsRemoteKind(kind)) {
      deleted =
          deleteRotationCandidates(env, task.TaskID, true, "", t.RotationDelete, t.Destination,
                                   sender == nullptr);
    } else {
      // A local storage has to be connected first, since the connection supplies the root path the
      // deletes are held to. The remote branch needs no root and passes an empty one.
      destinations::ConnectResult c = destinations::ConnectDestination(env, t.Destination);
      if (!c.ok) {
        logger.Printf("Task {}: former storage {} not reachable, old copies stay for now: {}",
                      task.TaskID, t.DestinationID, c.error.value_or(""));
        continue;
      }
      deleted = deleteRotationCandidates(env, task.TaskID, false, c.path, t.RotationDelete,
                                         t.Destination, sender == nullptr);
    }
    // With nothing deleted there is nothing to tell the server, so no report is sent, unlike for
    // the current storages.
    if (deleted.empty()) continue;
    logger.Printf("Task {}: {} old copies deleted in former storage {}", task.TaskID,
                  deleted.size(), t.DestinationID);
    // The report carries only the deleted ids: no run ids and no results, because this run wrote
    // nothing to the former storage.
    protocol::SendReport(sender, client, task.TaskID, protocol::RunIDMap::Empty(), {}, deleted,
                         false, env.clock, [&logger, id = task.TaskID](const Error& err) {
                           logger.Printf("Task {}: failed to report the deleted old copies: {}", id,
                                         err.Message());
                         });
  }
}

void completeMultiTaskRotation(const Env& env, const std::string& stagingDir,
                               const std::vector<AgentReportItem>& held, const Task& task,
                               protocol::ReportSender* sender) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  // Each storage goes through shift, deletion and report before the next begins, using its own
  // resolved path, run ids and deletion list.
  for (size_t i = 0; i < task.Targets.size(); ++i) {
    const protocol::Target& t = task.Targets[i];
    const bool remote = IsRemoteKind(t.Destination.Kind);
    if (task.StorageLayout == "stack") {
      // The view narrows held result k to storage i, so the shift for this storage is decided by
      // its own successes. If storage 0 has a copy and storage 1 has none, only storage 0 shifts.
      finishStackTask(
          env, remote, t.ResolvedPath, t.RunIDs, held, task, t.Destination,
          [&](size_t k) { return perTargetView(held[k], static_cast<int>(i)); }, sender);
    }
    std::vector<int64_t> deleted = deleteRotationCandidates(
        env, task.TaskID, remote, t.ResolvedPath, t.RotationDelete, t.Destination,
        sender == nullptr);
    // Sent even when the deleted list is empty, so each storage gets a closing report.
    protocol::SendReport(sender, client, task.TaskID, t.RunIDs, {}, deleted, false, env.clock,
                         [&logger, id = task.TaskID, storage = t.DestinationID](const Error& err) {
                           logger.Printf(
                               "Failed to send rotation report for task {} storage {}: {}", id,
                               storage, err.Message());
                         });
  }
  // Removed only after the loop, once every storage is finished. An empty name means there is no
  // staging folder to remove.
  if (!stagingDir.empty()) (void)RemoveTree(stagingDir);
}

void completeTaskRotation(const Env& env, const std::string& stagingDir,
                          const std::vector<AgentReportItem>& held, const Task& task,
                          protocol::ReportSender* sender) {
  // Former storages are cleaned on every way out.
  Cleanup former([&] { rotateFormerStorages(env, task, sender); });

  if (task.IsMulti()) {
    completeMultiTaskRotation(env, stagingDir, held, task, sender);
    return;
  }
  const APIClient& client = *env.client;
  Log& logger = env.log;
  const bool remote = IsRemoteKind(task.Destination.Kind);
  const std::string& root = task.Destination.UNCPath;
  if (task.StorageLayout == "stack") {
    // With a single storage the held results need no narrowing and are passed on as they are. The
    // call returns no status, so the deletions below follow whatever the shift's outcome.
    finishStackTask(
        env, remote, root, task.RunIDs, held, task, task.Destination,
        [&](size_t k) { return held[k]; }, sender);
  }
  std::vector<int64_t> deleted =
      deleteRotationCandidates(env, task.TaskID, remote, root, task.RotationDelete,
                               task.Destination, sender == nullptr);
  if (!stagingDir.empty()) (void)RemoveTree(stagingDir);
  protocol::SendReport(sender, client, task.TaskID, task.RunIDs, {}, deleted, false, env.clock,
                       [&logger, id = task.TaskID](const Error& err) {
                         logger.Printf("Failed to send rotation report for task {}: {}", id,
                                       err.Message());
                       });
}

}  // namespace cvagent::tasks
