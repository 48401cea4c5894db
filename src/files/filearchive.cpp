#include "files/filearchive.h"

#include <filesystem>
#include <system_error>

#include "archives/sevenzip.h"
#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/pathrule.h"
#include "common/paths.h"
#include "common/tooloutput.h"
#include "tasks/freespace.h"
#include "tasks/publish.h"
#include "tasks/tempdir.h"
#include "tasks/utils.h"

namespace cvagent::files {

namespace fs = std::filesystem;
using archives::SevenZipOp;
using archives::sevenZipPasswordArg;
using archives::ShadowCopies;
using archives::shadowCopies;
using archives::shadowLostMessage;
using protocol::AgentReportItem;

struct FileArchiveRun {
  explicit FileArchiveRun(std::shared_ptr<tasks::Wakeup> wake) : done(std::move(wake)) {}
  tasks::CompletionSignal done;
  ProcessResult result;  // written before `done` fires
};

namespace {

// The messages of a failed run, bounded; a log that was cut stays for the operator and the
// report names it.
std::string takeErrLog(const std::string& path) {
  ToolText t = BoundedFileText(path, "7-Zip", archives::kSevenZipReportKeep);
  if (!t.cut) {
    tasks::RemoveWorkFile(path);
    return std::move(t.text);
  }
  // Out of the work area, whose leftovers go at the next start; where it cannot move, it is
  // named where it is.
  Result<std::string> kept = KeepAsToolLog(path);
  return BoundedFileText(kept ? *kept : path, "7-Zip", archives::kSevenZipReportKeep,
                         kept ? *kept : path)
      .text;
}

bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The folder or file a source link names. 7-Zip stores links as links, and a source that
// is itself a link must still give its data, not a lone link.
std::string linkTarget(const std::string& path) {
  const Result<TreeEntry> entry = StatEntry(path);
  if (!entry || !entry->isLink) return path;
  std::error_code ec;
  const fs::path real = fs::canonical(FsPath(path), ec);
  return ec ? path : PathText(real);
}

}  // namespace

FileArchiveJob::~FileArchiveJob() = default;

tasks::CompletionSignal& FileArchiveJob::Done() { return run->done; }

tasks::JobOutcome FileArchiveJob::Complete(tasks::EngineContext& ctx) {
  return CompleteFileArchive(*this, ctx);
}

std::vector<std::string> excludeArgs(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    const std::string t = TrimSpace(p);
    if (!t.empty()) out.push_back("-xr!" + t);
  }
  return out;
}

Result<std::string> archiveBaseName(const std::string& sourcePath) {
  // The cleaned path, so "C:\Data\.." names its real folder and never "..".
  const std::string cleaned = paths::Clean(sourcePath);
  std::string base = paths::Base(cleaned);
  if (base.empty() || base == "." || base == "\\" || base == "/") {
    base = cleaned;
    for (char& c : base) {
      if (c == ':' || c == '\\' || c == '/') c = '_';
    }
  }
  if (Status ok = pathrule::CheckElementName(base); !ok) {
    return Error(fmt::format("source path {} gives no usable archive name: {}", sourcePath,
                             ok.error().Message()));
  }
  return base;
}

Result<std::unique_ptr<FileArchiveJob>> StartFileArchive(const tasks::taskQueueItem& item,
                                                         tasks::EngineContext& ctx,
                                                         const FileArchiveOptions& options) {
  const std::string& sourcePath = item.databaseName;
  const std::string& sevenZipPath = ctx.config.SevenZipPath;
  const protocol::Task& task = item.task;
  Log& logger = ctx.env.log;
  if (!PathExists(sourcePath)) {
    return Error(fmt::format("source path does not exist or is not accessible: {}", sourcePath));
  }
  // Checked before a shadow copy exists: this needs nothing of it.
  auto base = archiveBaseName(sourcePath);
  if (!base) return base.error();
  // 7-Zip matches exclusion patterns only while wildcards are on, and then reads "*" and "?"
  // in the source's name as wildcards too, which would pick up other files beside it.
  const std::vector<std::string> excludes = excludeArgs(task.ExcludePatterns);
  const std::string resolved = linkTarget(sourcePath);
  if (!excludes.empty() && hasWildcard(resolved)) {
    return Error(fmt::format(
        "source path {} contains * or ?, which 7-Zip would read as wildcards because the task "
        "has exclusion patterns - rename the source or remove the exclusion patterns",
        sourcePath));
  }

  // Refused here with the pattern named, before 7-Zip could read a part of it as a switch.
  for (size_t i = 0; i < excludes.size(); ++i) {
    if (const std::string why = CommandLineRefusal(CommandLineRule::kSevenZip, excludes[i]);
        !why.empty()) {
      return copyFailure(fmt::format(
          "The exclusion pattern {} cannot be given to 7-Zip: {}. Remove it from the task.",
          Quote(excludes[i].substr(std::string("-xr!").size())), why));
    }
  }

  // The sources' size before compression, walked without following links as 7-Zip reads
  // them; checked before a shadow copy or anything of the archive exists.
  std::shared_ptr<tasks::SpaceClaim> claim;
  if (tasks::FreeSpaceCheckOn()) {
    const int64_t total = tasks::dirSize(resolved);
    auto claimed = tasks::ClaimFreeSpaceAt(ctx.env, sourcePath, item.writeRoot,
                                           static_cast<uint64_t>(total),
                                           "the archive of " + sourcePath);
    if (!claimed) return claimed.error();
    claim = std::move(*claimed);
  }

  auto job = std::make_unique<FileArchiveJob>();
  job->spaceClaim = claim;
  std::string readPath = resolved;
  if (task.UseVSS) {
    ShadowCopies& shadows = options.shadows ? *options.shadows : shadowCopies();
    auto begun = shadows.BeginShadowCopy(sourcePath, logger);
    if (!begun) return begun.error();
    job->shadow = begun->shadow;
    readPath = begun->readPath;
  }
  // From here on every failure ends the shadow copy first.
  auto fail = [&](Error err) -> Result<std::unique_ptr<FileArchiveJob>> {
    if (!job->plan.writePath.empty()) tasks::DiscardOutput(job->plan);
    if (job->shadow) job->shadow->End(logger);
    return err;
  };

  const bool zip = task.ArchiveFormat.value_or("") == "zip";
  const std::string typeSwitch = zip ? "-tzip" : "-t7z";
  tasks::OutputRequest req;
  req.nameOf = [](const std::string& source) { return archiveBaseName(source); };
  req.fileName = tasks::CopyTimeStamp(ctx.env.clock.WallNow());
  req.ext = zip ? ".zip" : ".7z";
  auto plan = ctx.planner->Plan(item, req);
  if (!plan) return fail(plan.error());
  job->plan = *plan;
  if (claim) {
    claim->Track(plan->writePath);
    claim->Track(plan->finalPath);
  }
  job->outputPath = plan->writePath;
  job->remoteSubPath = plan->relPath;

  auto errLog = tasks::createErrorLog(options.errLogDir);
  if (!errLog) return fail(Wrap("create local error log", errLog.error()));
  job->errLogPath = *errLog;

  const std::string level = task.CompressionLevel.value_or("");
  const std::string levelSwitch = level == "max" ? "-mx9" : level == "fast" ? "-mx1" : "-mx5";

  archives::SevenZipCall call;
  call.switches = {"a", typeSwitch, levelSwitch, "-mmt", "-y"};
  call.switches.insert(call.switches.end(), excludes.begin(), excludes.end());
  if (task.Encrypts()) {
    call.password = task.EncryptionPassword;
    call.op = SevenZipOp::kCreate;
    if (options.stdinTest) {
      call.passwordFor = [&](const std::string& sevenZip, const std::string& password) {
        return sevenZipPasswordArg(sevenZip, password, SevenZipOp::kCreate, options.stdinTest);
      };
    }
    call.logPrefix = "  [" + sourcePath + "] ";
    if (!zip) call.afterPassword.push_back("-mhe=on");
  }
  // Links are stored as links, never followed out of the source. Names are literal, except
  // where exclusion patterns or the whole shadow-copied volume (<link>\*) need wildcards;
  // neither holds a "*" or "?" of the source's own then.
  call.afterPassword.push_back("-snl");
  // Progress on standard output, which is read for the heartbeats and otherwise dropped.
  call.afterPassword.push_back("-bsp1");
  job->progress = std::make_shared<Progress>(ctx.env.clock);
  const bool volumeWildcard =
      job->shadow.has_value() && !readPath.empty() && readPath.back() == '*';
  call.literalNames = excludes.empty() && !volumeWildcard;
  call.names = {job->outputPath, readPath};
  Result<ProcessSpec> built = archives::SevenZipSpec(sevenZipPath, call, logger);
  if (!built) {
    tasks::RemoveWorkFile(job->errLogPath);
    return fail(copyFailure("The archive was not made: " + built.error().Message() + "."));
  }
  ProcessSpec spec = std::move(*built);
  spec.onOutput = ProgressFromOutput(job->progress, ReadSevenZipProgressLine);
  // Standard error streams into the log as it comes; nothing of 7-Zip's output is kept in
  // memory, whatever a run writes (standard output only passes by the progress reader).
  spec.output = OutputMode::kErrToFile;
  spec.outputFile = job->errLogPath;
  spec.timeout = options.limit;

  job->limit = options.limit;
  job->task = task;
  job->sourcePath = sourcePath;
  job->needsPush = item.needsPush;
  job->activityText = "Archiving " + *base;
  job->run = std::make_shared<FileArchiveRun>(ctx.wake);

  // The waiter keeps only the shared run: the job may be gone by then.
  auto run = job->run;
  auto started = ctx.env.runner.Start(std::move(spec), [run](const ProcessResult& r) {
    run->result = r;
    run->done.Fire();
  });
  if (!started) {
    tasks::RemoveWorkFile(job->errLogPath);
    return fail(Wrap("start 7-zip", started.error()));
  }
  job->cmd = std::move(*started);
  return job;
}

AgentReportItem CompleteFileArchive(FileArchiveJob& job, tasks::EngineContext& ctx) {
  const Env& env = ctx.env;
  Log& logger = env.log;
  job.run->done.Wait();
  const ProcessResult& r = job.run->result;
  const int exitCode = r.started ? r.exitCode : -1;
  logger.Printf("  [{}] 7za exited, code: {}", job.sourcePath, exitCode);

  if (job.shadow) {
    const bool stillThere = exitCode == 0 || job.shadow->Exists(logger);
    job.shadow->End(logger);
    if (!stillThere) {
      tasks::DiscardOutput(job.plan);
      tasks::RemoveWorkFile(job.errLogPath);
      return tasks::FailedResult(job.sourcePath, shadowLostMessage(job.sourcePath), exitCode);
    }
  }

  if (r.timedOut) {
    tasks::DiscardOutput(job.plan);
    tasks::RemoveWorkFile(job.errLogPath);
    return tasks::FailedResult(
        job.sourcePath,
        fmt::format("7-Zip was forcibly terminated after running for {} without "
                    "finishing - likely stuck, not a normal error",
                    FormatDuration(job.limit)),
        exitCode);
  }

  if (exitCode == 1) {
    const std::string text = takeErrLog(job.errLogPath);
    tasks::DiscardOutput(job.plan);
    return tasks::FailedResult(
        job.sourcePath,
        text.empty() ? "7-Zip warning (code 1)." : "7-Zip warning (code 1). " + text, 1);
  }

  if (exitCode != 0) {
    const std::string text = takeErrLog(job.errLogPath);
    // Whatever 7-Zip left is incomplete, unknown to the server and never rotated.
    tasks::DiscardOutput(job.plan);
    return tasks::FailedResult(job.sourcePath,
                               fmt::format("7-Zip error (code {}): {}", exitCode, text), exitCode);
  }

  // Through the agent's own file calls, which reach paths past 260 characters on Windows.
  const Result<TreeEntry> output = StatEntry(job.outputPath);
  const int64_t bytes = output ? output->size : 0;
  tasks::RemoveWorkFile(job.errLogPath);

  tasks::PublishRequest req;
  req.label = job.sourcePath;
  req.plan = job.plan;
  req.localPath = job.outputPath;
  req.relPath = job.remoteSubPath;
  req.needsPush = job.needsPush;
  req.size = bytes;
  req.task = job.task;
  req.exitCode = 0;
  req.pushFailure = "Archive succeeded locally, but publishing to destination failed: ";
  return tasks::PublishOutput(env, req);
}

tasks::StartFn FileArchiveEngine(FileArchiveOptions options) {
  return [options](const tasks::taskQueueItem& item,
                   tasks::EngineContext& ctx) -> Result<std::unique_ptr<tasks::Job>> {
    // The job picks its own folder below the write root (its base name or the stack's
    // incoming generation).
    auto job = StartFileArchive(item, ctx, options);
    if (!job) return job.error();
    return std::unique_ptr<tasks::Job>(std::move(*job));
  };
}

}  // namespace cvagent::files
