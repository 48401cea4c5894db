#pragma once
// File archive jobs: one source path of a "files" task packed into one 7z or zip archive by
// 7-Zip, optionally read from a shadow copy of its volume, then published like a dump.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archives/sevenzip_password.h"
#include "archives/vss_common.h"
#include "tasks/engine.h"
#include "tasks/freespace.h"
#include "tasks/storage.h"

namespace cvagent::files {

// What tests may change; the defaults are the product's.
struct FileArchiveOptions {
  Duration limit = std::chrono::hours(48);
  archives::ShadowCopies* shadows = nullptr;  // shadowCopies() when null
  archives::SevenZipStdinTest stdinTest;      // sevenZipStdinWorks when empty
  std::string errLogDir;                      // the temp base when empty
};

// The outcome of the 7-Zip process, shared with its background waiter.
struct FileArchiveRun;

class FileArchiveJob : public tasks::Job {
 public:
  ~FileArchiveJob() override;
  std::string ActivityText() const override { return activityText; }
  tasks::CompletionSignal& Done() override;
  tasks::JobOutcome Complete(tasks::EngineContext& ctx) override;
  Progress* JobProgress() override { return progress.get(); }

  std::shared_ptr<RunningProcess> cmd;
  // 7-Zip's own percentage, read from its output.
  std::shared_ptr<Progress> progress;
  Duration limit{};
  protocol::Task task;
  std::string sourcePath;
  std::string outputPath;
  std::string remoteSubPath;
  bool needsPush = false;
  std::string errLogPath;
  std::string activityText;
  std::optional<archives::shadowCopy> shadow;
  std::shared_ptr<FileArchiveRun> run;
  tasks::OutputPlan plan;
  // The room the archive still needs where it is written, until the job is gone.
  std::shared_ptr<tasks::SpaceClaim> spaceClaim;
};

// "-xr!" + each pattern, trimmed; empty patterns are skipped.
std::vector<std::string> excludeArgs(const std::vector<std::string>& patterns);

// The archive's base name for a source path: its last element, or for a root (C:\ or /)
// the path with ':' and separators replaced by '_'. Refuses what is no safe folder name.
Result<std::string> archiveBaseName(const std::string& sourcePath);

// Starts 7-Zip for one source path (the item's entry) and returns at once.
Result<std::unique_ptr<FileArchiveJob>> StartFileArchive(const tasks::taskQueueItem& item,
                                                         tasks::EngineContext& ctx,
                                                         const FileArchiveOptions& options = {});

protocol::AgentReportItem CompleteFileArchive(FileArchiveJob& job, tasks::EngineContext& ctx);

// The engine the task queue runs for "files" tasks.
tasks::StartFn FileArchiveEngine(FileArchiveOptions options = {});

}  // namespace cvagent::files
