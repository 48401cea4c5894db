/*
 * Turns a finished local copy into a stored one and builds the result item that reports it.
 * PublishOutput takes one of three routes: several storages at once, a single remote through
 * rclone, or a rename inside a storage folder the copy already sits in. All three share one
 * digest, which may come with the request or be filled in along the way, and it ends up in the
 * result of a success. Failures come back as failed items, not as a separate error.
 */
#include "tasks/publish.h"

#include "common/dirhandle.h"
#include "common/pathrule.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/settings.h"
#include "destinations/rclone_common.h"
#include "tasks/ledger.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {

// Path, size and digest stay unset, so a failed item never points at a stored copy.
protocol::AgentReportItem FailedResult(const std::string& label, std::optional<std::string> message,
                                       std::optional<int64_t> exitCode) {
  protocol::AgentReportItem item;
  item.DatabaseName = label;
  item.Status = "failed";
  item.ErrorMessage = std::move(message);
  item.ExitCode = exitCode;
  return item;
}

protocol::AgentReportItem PublishOutput(const Env& env, const PublishRequest& req) {
  Log& logger = env.log;
  const protocol::Task& task = req.task;
  protocol::AgentReportItem item;
  item.DatabaseName = req.label;
  item.ExitCode = req.exitCode;
  auto fail = [&](std::string message) {
    return FailedResult(req.label, std::move(message), req.exitCode);
  };

  // A working copy, because the request is const and each route may fill in a digest the engine
  // did not take.
  std::optional<CopyDigest> digest = req.digest;
  const auto withDigest = [&](protocol::AgentReportItem done) {
    if (reportSha256Setting && done.Status == "success" && digest) done.Sha256 = digest->sha256;
    return done;
  };

  if (task.IsMulti()) {
    item.WarningSummary = req.warningSummary;
    item.TargetResults =
        PublishToTargets(env, req.localPath, req.relPath, req.isFile, req.label, task, &digest);
    (void)RemoveTree(req.localPath);
    // One storage that took the copy is enough for overall success: with results failed, success,
    // success, the second one's path is reported. The individual failures stay visible in
    // TargetResults.
    for (const auto& t : item.TargetResults) {
      if (t.Status == "success") {
        item.FilePath = t.FilePath;
        break;
      }
    }
    if (item.FilePath) {
      item.Status = "success";
      item.FileSizeBytes = req.size;
    } else {
      item.Status = "failed";
      item.ErrorMessage = "Dump succeeded locally, but publishing to every storage failed";
    }
    return withDigest(std::move(item));
  }

  std::string filePath;
  if (req.needsPush) {
    logger.Printf("  [{}] publishing to destination via rclone...", req.label);
    // A refused path skips the upload but still reaches the removal of the local copy below, so
    // both kinds of failure share one exit.
    Status st = pathrule::CheckRemoteInside(req.relPath);
    LandingCheck check;
    check.digest = digest;
    if (st) {
      st = destinations::RclonePublish(req.localPath, req.relPath, req.isFile, env,
                                       task.Destination, &check);
    }
    (void)RemoveTree(req.localPath);
    if (!st) return fail(req.pushFailure + st.error().Message());
    logger.Printf("  [{}] published successfully", req.label);
    LogLanded(env, fmt::format("  [{}] ", req.label), req.relPath, check);
    digest = check.digest;
    filePath = req.relPath;
  } else {
    // Written straight into the storage folder under a temporary name: only a finished
    // copy takes its real name, and never one that a copy already has.
    filePath = req.plan.finalPath;
    // A copy compressed or encrypted after it was made carries the archive's extension.
    if (req.relPath.size() > req.plan.relPath.size() &&
        req.relPath.compare(0, req.plan.relPath.size(), req.plan.relPath) == 0) {
      // Only the added tail is carried over: with a planned db/a.bak and an actual db/a.bak.gz,
      // .gz is appended to the final path.
      filePath += req.relPath.substr(req.plan.relPath.size());
    }
    // A copy encrypted beside the tool's output lands in the same opened folder.
    const bool besideOutput =
        req.plan.dir && paths::Dir(req.localPath) == paths::Dir(req.plan.writePath);
    // The tool wrote the copy itself: its digest is taken once, now that it has ended.
    if (!digest && !landing_detail::gSkipForBench) {
      // Starts as an error so that the outcome is judged from this variable alone; the status of
      // the heartbeat call is ignored.
      Result<CopyDigest> taken = Error("not read");
      (void)runWithHeartbeat(env, "checking the copy in the storage", [&]() -> Status {
        taken = besideOutput
                    ? DigestBelow(*req.plan.dir, paths::Base(req.localPath), req.isFile)
                    : DigestPath(req.localPath, req.isFile);
        return OkStatus();
      });
      if (!taken) {
        // Both are cleared because an archived or encrypted copy has a different path from the
        // planned output.
        DiscardOutput(req.plan);
        (void)RemoveTree(req.localPath);
        return fail(fmt::format("The copy was made, but it could not be read to take its digest: {}",
                                taken.error().Message()));
      }
      digest = std::move(*taken);
    }
    // An untouched output is committed through its plan, a derived copy in the same opened folder
    // is renamed through that handle, and anything else is renamed by path.
    Status st = req.localPath == req.plan.writePath ? CommitOutput(req.plan)
                : besideOutput
                    ? req.plan.dir->Rename(paths::Base(req.localPath), paths::Base(filePath))
                    : RenameNoReplace(req.localPath, filePath);
    if (!st) {
      DiscardOutput(req.plan);
      (void)RemoveTree(req.localPath);
      return fail(fmt::format(
          "The copy was made, but it could not take its name {} in the storage: {}", filePath,
          st.error().Message()));
    }
    // Read back where it landed, through the folder it was committed in.
    Result<DirHandle> opened = req.plan.dir ? Result<DirHandle>(Error("held"))
                                            : DirHandle::Open(paths::Dir(filePath));
    // When the plan holds a folder, opened is just a filler error, so the plan must be tested
    // first.
    if (!req.plan.dir && !opened) {
      return fail(fmt::format("The copy at {} could not be read back to check it: {}", filePath,
                              opened.error().Message()));
    }
    const DirHandle& dir = req.plan.dir ? *req.plan.dir : *opened;
    // Without a digest there is nothing to compare, and st keeps the success of the rename.
    if (digest) {
      st = CheckLandedBelow(env, dir, paths::Base(filePath), req.isFile, *digest, filePath);
    }
    if (!st) return fail(st.error().Message());
    LandingCheck check;
    check.digest = digest;
    check.how = "read back from the storage";
    LogLanded(env, fmt::format("  [{}] ", req.label), filePath, check);
    // Recorded only after the check has passed, so a copy that failed it does not enter the ledger
    // here.
    if (digest) RecordCopy(env, filePath, req.isFile, *digest);
  }
  item.Status = "success";
  item.FilePath = filePath;
  item.FileSizeBytes = req.size;
  item.WarningSummary = req.warningSummary;
  return withDigest(std::move(item));
}

}  // namespace cvagent::tasks
