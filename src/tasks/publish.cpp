#include "tasks/publish.h"

#include "common/dirhandle.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "destinations/rclone_common.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {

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

  if (task.IsMulti()) {
    item.WarningSummary = req.warningSummary;
    item.TargetResults =
        PublishToTargets(env, req.localPath, req.relPath, req.isFile, req.label, task);
    (void)RemoveTree(req.localPath);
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
    return item;
  }

  std::string filePath;
  if (req.needsPush) {
    logger.Printf("  [{}] publishing to destination via rclone...", req.label);
    Status st = CheckRelativePath(req.relPath);
    if (st) {
      st = destinations::RclonePublish(req.localPath, req.relPath, req.isFile, env,
                                       task.Destination);
    }
    (void)RemoveTree(req.localPath);
    if (!st) return fail(req.pushFailure + st.error().Message());
    logger.Printf("  [{}] published successfully", req.label);
    filePath = req.relPath;
  } else {
    // Written straight into the storage folder under a temporary name: only a finished
    // copy takes its real name, and never one that a copy already has.
    filePath = req.plan.finalPath;
    // A copy compressed or encrypted after it was made carries the archive's extension.
    if (req.relPath.size() > req.plan.relPath.size() &&
        req.relPath.compare(0, req.plan.relPath.size(), req.plan.relPath) == 0) {
      filePath += req.relPath.substr(req.plan.relPath.size());
    }
    // A copy encrypted beside the tool's output lands in the same opened folder.
    const bool besideOutput =
        req.plan.dir && paths::Dir(req.localPath) == paths::Dir(req.plan.writePath);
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
  }
  item.Status = "success";
  item.FilePath = filePath;
  item.FileSizeBytes = req.size;
  item.WarningSummary = req.warningSummary;
  return item;
}

}  // namespace cvagent::tasks
