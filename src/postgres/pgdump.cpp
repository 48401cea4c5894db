#include "postgres/pgdump.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <thread>

#include "common/background.h"
#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/settings.h"
#include "postgres/dbsize.h"
#include "postgres/errorlog.h"
#include "tasks/freespace.h"
#include "postgres/sourcecheck.h"
#include "tasks/publish.h"
#include "tasks/tempdir.h"
#include "tasks/utils.h"

namespace cvagent::postgres {

struct PgDumpState {
  tasks::taskQueueItem item;
  std::string databaseName;
  std::string outputPath;
  std::string remoteSubPath;
  std::string errLogPath;
  bool needsPush = false;
  bool isCustomFormat = false;
  bool isRetry = false;
  protocol::Task task;
  std::string activityText;
  std::unique_ptr<tasks::CompletionSignal> done;
  tasks::OutputPlan plan;
  // The room this dump still needs where it is written, until the job is gone.
  std::shared_ptr<tasks::SpaceClaim> spaceClaim;

  // Guards `result` alone; the other fields are filled before the process starts and are not
  // changed by the end callback.
  std::mutex mu;
  ProcessResult result;

  std::unique_ptr<Progress> progress;
};

// Measures the growing output of one dump on a thread of its own, so the heartbeats only
// read the last figures. The estimate of the total is asked of the server on a further
// thread that uses nothing but process-wide parts: a server that does not answer delays
// only the estimate, and the dump's end never waits for it.
class DumpSampler {
 public:
  DumpSampler(std::shared_ptr<PgDumpState> state, const Config& config, Duration every)
      : estimate_(std::make_shared<std::atomic<int64_t>>(0)) {
    auto estimate = estimate_;
    const std::string psqlPath = config.PsqlPath;
    const protocol::Source source = *state->task.Source;
    const std::string database = state->databaseName;
    (void)StartDetached([estimate, psqlPath, source, database] {
      static Log& quiet = NullLog();
      Env env{SystemClock(), RealProcessRunner(), quiet, nullptr};
      auto size = DatabaseSize(psqlPath, source, database, env);
      if (size && *size > 0) estimate->store(*size);
    });
    Progress* progress = state->progress.get();
    const std::string path = state->outputPath;
    thread_ = std::thread([this, progress, path, every] {
      while (true) {
        if (int64_t total = estimate_->load(); total > 0) {
          progress->SetTotal(total, TotalKind::kEstimate);
        }
        progress->SetDone(tasks::dirSize(path));
        if (stop_.WaitFor(SystemClock(), every)) return;
      }
    });
  }
  ~DumpSampler() { Stop(); }

  void Stop() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> estimate_;
  Event stop_;
  std::thread thread_;
};

namespace {

// One attempt of the dump, with pg_dump from the configuration. `extraOnEnd`, when set, runs
// after the job's own completion signal fired; a retry passes the plan of the first
// attempt, whose name it keeps.
Result<std::unique_ptr<PgDumpJob>> startAttempt(const tasks::taskQueueItem& item,
                                                tasks::EngineContext& ctx,
                                                const PgDumpOptions& options,
                                                std::function<void()> extraOnEnd,
                                                const tasks::OutputPlan* retryOf,
                                                std::shared_ptr<tasks::SpaceClaim> retryClaim);

constexpr const char* kTransientConflict = "could not open relation with OID";

// Gives "" for a text of blanks only, which lets unsafeDatabaseName refuse it as empty. The cast
// to unsigned char is needed because std::tolower is undefined for negative values, which bytes of
// a non-ASCII name can be.
std::string lowerTrim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::string out(s.substr(b, s.find_last_not_of(ws) - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Searches a possibly large file in pieces.
bool fileContains(const std::string& path, const std::string& needle) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return false;
  std::string carry;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    // `carry` holds the tail of the earlier pieces plus the new one, so a needle split between two
    // reads is still found. Trimming it to needle.size() bytes keeps memory at about one 64 KiB
    // piece however large the log is. The last, short read sets the stream's fail state, but its
    // bytes are counted by gcount and searched before the loop ends.
    carry.append(buf.data(), static_cast<size_t>(n));
    if (carry.find(needle) != std::string::npos) return true;
    if (carry.size() > needle.size()) carry.erase(0, carry.size() - needle.size());
  }
  return false;
}

// Kept logs go beside the agent's own log file, or into the data folder when no log file is
// configured.
std::string keptLogFolder(const Config& config) {
  return config.LogFilePath.empty() ? DataFolder() : paths::Dir(config.LogFilePath);
}

// The single retry after a transient conflict. It waits out the pause and starts pg_dump
// on its own thread, so the queue keeps starting units and posting heartbeats meanwhile.
class PgDumpRetryJob : public tasks::Job {
 public:
  // State common to the job and its detached thread, which may outlive the job. `mu` guards the
  // flags, `inner` and `startError`; `done` is fired without it.
  struct Shared {
    explicit Shared(std::shared_ptr<tasks::Wakeup> wake) : done(std::move(wake)) {}
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    // Set once the thread will change nothing more here: it was cancelled, or it has stored either
    // `inner` or `startError`.
    bool settled = false;
    std::unique_ptr<PgDumpJob> inner;
    std::optional<Error> startError;
    tasks::CompletionSignal done;
  };

  PgDumpRetryJob(const PgDumpState& first, int64_t firstExitCode, tasks::EngineContext& ctx,
                 const PgDumpOptions& options)
      : shared_(std::make_shared<Shared>(ctx.wake)),
        activity_(first.activityText),
        databaseName_(first.databaseName),
        firstExitCode_(firstExitCode) {
    auto s = shared_;
    const Config* config = &ctx.config;
    const Env env = ctx.env;
    auto wake = ctx.wake;
    auto planner = ctx.planner;
    std::thread([s, config, env, wake, planner, options, item = first.item, plan = first.plan,
                 claim = first.spaceClaim] {
      {
        std::unique_lock<std::mutex> lock(s->mu);
        env.clock.WaitFor(lock, s->cv, options.retryPause, [&] { return s->cancelled; });
        if (s->cancelled) {
          s->settled = true;
          return;
        }
      }
      tasks::EngineContext c{*config, env, wake, planner};
      auto started = startAttempt(
          item, c, options, [s] { s->done.Fire(); }, &plan, claim);
      std::lock_guard<std::mutex> lock(s->mu);
      if (started) {
        s->inner = std::move(started.value());
      } else {
        s->startError = started.error();
      }
      s->settled = true;
      s->cv.notify_all();
      if (!started) s->done.Fire();
    }).detach();
  }

  // Wakes a thread that is still in its pause, which then returns without starting a second
  // pg_dump.
  ~PgDumpRetryJob() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->cancelled = true;
    shared_->cv.notify_all();
  }

  std::string ActivityText() const override { return activity_; }
  tasks::CompletionSignal& Done() override { return shared_->done; }
  Progress* JobProgress() override {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->inner ? shared_->inner->JobProgress() : nullptr;
  }

  tasks::JobOutcome Complete(tasks::EngineContext& ctx) override {
    shared_->done.Wait();
    {
      // A pg_dump that ends very quickly can fire `done` before the thread has stored `inner`.
      // Waiting for `settled` as well makes sure that either `inner` or `startError` is set when
      // they are read below.
      std::unique_lock<std::mutex> lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->settled; });
    }
    if (shared_->startError) {
      return tasks::FailedResult(
          databaseName_,
          "First attempt failed due to a transient source-side conflict; retry "
          "also failed to start: " +
              shared_->startError->Message(),
          firstExitCode_);
    }
    // The inner job is judged like a first attempt, except that its isRetry flag rules out a
    // further retry. Only the texts are changed afterwards, so the report tells that two attempts
    // were made.
    tasks::JobOutcome out = CompletePgDump(*shared_->inner, ctx);
    auto* item = std::get_if<protocol::AgentReportItem>(&out);
    if (item == nullptr) return out;  // a retry is never retried; kept for safety
    if (item->Status == "success") {
      std::string note =
          "First attempt failed due to a transient conflict on the source (concurrent object "
          "change - see PostgreSQL 18.2 release notes); retry succeeded.";
      // The retry's own warning count is appended to the note, not replaced by it.
      if (item->WarningSummary) note += " " + *item->WarningSummary;
      item->WarningSummary = note;
    } else {
      item->ErrorMessage =
          "First attempt failed due to a transient source-side conflict; retry also failed: " +
          item->ErrorMessage.value_or("");
    }
    return out;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string activity_;
  std::string databaseName_;
  int64_t firstExitCode_;
};

}  // namespace

bool unsafeDatabaseName(std::string_view name) {
  std::string n = lowerTrim(name);
  return n.empty() || n.find('=') != std::string::npos || n.rfind("postgres://", 0) == 0 ||
         n.rfind("postgresql://", 0) == 0;
}

Status checkDatabaseFolderName(std::string_view name) {
  auto refuse = [&] {
    return Error(fmt::format("refusing database name {}: it cannot be used as a folder name",
                             Quote(name)));
  };
  // The elements checked further down would let these pass: "/data" splits into "" and "data", and
  // "C:x" contains no dots at all.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return refuse();
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return refuse();
  }
  size_t start = 0;
  // Splits at both kinds of slash on every platform. "a/../b" gives "a", ".." and "b" and is
  // refused at the second, while "v1.2" passes because it holds more than dots and blanks. The <=
  // also admits the empty element after a trailing slash; it has no dot and passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    // Windows drops trailing dots and blanks, so ".. " opens the parent folder as well.
    if (elem.find('.') != std::string_view::npos &&
        elem.find_first_not_of(". ") == std::string_view::npos) {
      return refuse();
    }
    start = end + 1;
  }
  return {};
}

PgDumpJob::PgDumpJob(std::shared_ptr<PgDumpState> state, PgDumpOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}
PgDumpJob::~PgDumpJob() { StopSampling(); }
Progress* PgDumpJob::JobProgress() { return state_->progress.get(); }
void PgDumpJob::StopSampling() {
  if (sampler_) sampler_->Stop();
}
void PgDumpJob::StartSampling(const Config& config, Duration every) {
  if (!sampler_ && state_->task.Source) {
    sampler_ = std::make_unique<DumpSampler>(state_, config, every);
  }
}
std::string PgDumpJob::ActivityText() const { return state_->activityText; }
tasks::CompletionSignal& PgDumpJob::Done() { return *state_->done; }
tasks::JobOutcome PgDumpJob::Complete(tasks::EngineContext& ctx) { return CompletePgDump(*this, ctx); }
const std::string& PgDumpJob::DatabaseName() const { return state_->databaseName; }
const std::string& PgDumpJob::OutputPath() const { return state_->outputPath; }
const std::string& PgDumpJob::FinalPath() const { return state_->plan.finalPath; }
const std::string& PgDumpJob::RemoteSubPath() const { return state_->remoteSubPath; }
const std::string& PgDumpJob::ErrLogPath() const { return state_->errLogPath; }

namespace {

// The dump's room where it is written, by the database's size on disk: an upper bound for
// a compressed dump.
Result<std::shared_ptr<tasks::SpaceClaim>> checkDumpSpace(const tasks::taskQueueItem& item,
                                                          tasks::EngineContext& ctx) {
  if (!tasks::FreeSpaceCheckOn()) return std::shared_ptr<tasks::SpaceClaim>();
  const std::string& db = item.databaseName;
  auto size = DatabaseSize(ctx.config.PsqlPath, *item.task.Source, db, ctx.env);
  if (!size) {
    tasks::LogNoEstimate(ctx.env, db, size.error().Message());
    return std::shared_ptr<tasks::SpaceClaim>();
  }
  uint64_t estimate = static_cast<uint64_t>(*size);
  std::string what = "the dump of " + db;
  // The encrypted archive is written beside the dump before the dump is removed.
  if (item.task.Encrypts()) {
    estimate = estimate > UINT64_MAX / 2 ? UINT64_MAX : estimate * 2;
    what += " and its encrypted copy";
  }
  return tasks::ClaimFreeSpaceAt(ctx.env, db, item.writeRoot, estimate, what);
}

Result<std::unique_ptr<PgDumpJob>> startAttempt(const tasks::taskQueueItem& item,
                                                tasks::EngineContext& ctx,
                                                const PgDumpOptions& options,
                                                std::function<void()> extraOnEnd,
                                                const tasks::OutputPlan* retryOf,
                                                std::shared_ptr<tasks::SpaceClaim> retryClaim) {
  const std::string& pgDumpPath = ctx.config.PgDumpPath;
  const std::string& databaseName = item.databaseName;
  const protocol::Task& task = item.task;
  if (!task.Source) return Error("task has no source connection info");
  if (unsafeDatabaseName(databaseName)) {
    return Error(fmt::format(
        "refusing database name {}: it would be read by pg_dump as a connection string",
        Quote(databaseName)));
  }
  // The name becomes a folder or file name below the storage.
  if (Status st = checkDatabaseFolderName(databaseName); !st) return st.error();
  // Before anything is made for the copy, so a refusal leaves nothing behind. The retry
  // follows a first attempt whose output is gone again.
  std::shared_ptr<tasks::SpaceClaim> claim = retryClaim;
  if (retryOf == nullptr) {
    auto claimed = checkDumpSpace(item, ctx);
    if (!claimed) return claimed.error();
    claim = std::move(*claimed);
  }

  auto state = std::make_shared<PgDumpState>();
  state->item = item;
  state->databaseName = databaseName;
  state->needsPush = item.needsPush;
  state->isRetry = retryOf != nullptr;
  state->task = task;
  state->activityText = "Dumping " + databaseName;

  state->isCustomFormat = task.DumpFormat && *task.DumpFormat == "custom";
  std::vector<std::string> formatArgs;
  tasks::OutputRequest req;
  // The name becomes a folder or file name below the storage.
  req.nameOf = [](const std::string& db) -> Result<std::string> {
    if (Status st = checkDatabaseFolderName(db); !st) return st.error();
    return db;
  };
  req.fileName = tasks::CopyTimeStamp(ctx.env.clock.WallNow());
  req.laterExts = {".7z"};
  if (state->isCustomFormat) {
    req.ext = ".backup";
    formatArgs = {"-Fc"};
  } else {
    int64_t jobs = task.ParallelJobs && *task.ParallelJobs >= 1 ? *task.ParallelJobs
                                                                 : kDefaultParallelJobs;
    formatArgs = {"-Fd", "-j", std::to_string(jobs)};
    req.isDir = true;
  }
  if (retryOf != nullptr) {
    // The retry keeps the first attempt's name, still claimed for this run.
    state->plan = *retryOf;
    if (Status made = CreateDirs(state->plan.folder); !made) return made.error();
    if (state->plan.direct) state->plan.writePath = tasks::TemporaryNameFor(state->plan.finalPath);
  } else {
    auto plan = ctx.planner->Plan(item, req);
    if (!plan) return plan.error();
    state->plan = *plan;
  }
  state->outputPath = state->plan.writePath;
  state->remoteSubPath = state->plan.relPath;
  if (claim) {
    claim->Track(state->plan.writePath);
    if (state->plan.finalPath != state->plan.writePath) claim->Track(state->plan.finalPath);
    if (task.Encrypts()) claim->Track(state->outputPath + ".7z");
  }
  state->spaceClaim = std::move(claim);

  auto errLog = tasks::createErrorLog();
  if (!errLog) return Wrap("create local error log", errLog.error());
  state->errLogPath = *errLog;

  const protocol::Source& src = *task.Source;
  ProcessSpec spec;
  spec.program = pgDumpPath;
  spec.args = {"-h", src.Host, "-p", std::to_string(src.Port), "-U", src.Login, "-d",
               databaseName};
  spec.args.insert(spec.args.end(), formatArgs.begin(), formatArgs.end());
  spec.args.insert(spec.args.end(), {"--create", "-f", state->outputPath});
  // The password travels only in the child's environment, never on its command line.
  spec.env = {{"PGPASSWORD", src.Password}};
  spec.output = OutputMode::kFile;
  spec.outputFile = state->errLogPath;
  spec.timeout = options.dumpLimit;

  state->done = std::make_unique<tasks::CompletionSignal>(ctx.wake);
  state->progress = std::make_unique<Progress>(ctx.env.clock);
  auto started =
      ctx.env.runner.Start(spec, [state, extra = std::move(extraOnEnd)](const ProcessResult& r) {
        {
          std::lock_guard<std::mutex> lock(state->mu);
          state->result = r;
        }
        state->done->Fire();
        if (extra) extra();
      });
  if (!started) {
    tasks::RemoveWorkFile(state->errLogPath);
    return Wrap("start pg_dump", started.error());
  }
  auto job = std::make_unique<PgDumpJob>(state, options);
  if (options.progressEvery) job->StartSampling(ctx.config, *options.progressEvery);
  return job;
}

}  // namespace

Result<std::unique_ptr<PgDumpJob>> StartPgDump(const tasks::taskQueueItem& item,
                                               tasks::EngineContext& ctx,
                                               const PgDumpOptions& options) {
  return startAttempt(item, ctx, options, {}, nullptr, nullptr);
}

tasks::JobOutcome CompletePgDump(PgDumpJob& job, tasks::EngineContext& ctx) {
  PgDumpState& s = job.State();
  const PgDumpOptions& options = job.Options();
  s.done->Wait();
  job.StopSampling();
  ProcessResult result;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    result = s.result;
  }
  const int64_t exitCode = result.exitCode;
  ctx.env.log.Printf("  [{}] pg_dump process exited, code: {}", s.databaseName, exitCode);
  if (result.timedOut) {
    tasks::DiscardOutput(s.plan);
    tasks::RemoveWorkFile(s.errLogPath);
    return tasks::FailedResult(
        s.databaseName,
        fmt::format("pg_dump was forcibly terminated after running for {} without "
                    "finishing - likely stuck/hung on the source server, not a "
                    "normal error",
                    FormatDuration(options.dumpLimit)),
        exitCode);
  }

  if (exitCode != 0) {
    if (!s.isRetry && fileContains(s.errLogPath, kTransientConflict)) {
      ctx.env.log.Printf(
          "  [{}] transient source-side conflict (concurrent object change on the source) - "
          "retrying once in 5s",
          s.databaseName);
      tasks::DiscardOutput(s.plan);
      tasks::RemoveWorkFile(s.errLogPath);
      return std::unique_ptr<tasks::Job>(
          std::make_unique<PgDumpRetryJob>(s, exitCode, ctx, options));
    }
    // The copy the summary names goes to the agent's log folder: the output folder may be
    // a staging folder that is removed with the task, and storages get no logs.
    auto kept = KeepFullLog(s.errLogPath, keptLogFolder(ctx.config), ctx.env.clock.WallNow());
    const std::string fullLog = kept ? *kept : "(not kept: " + kept.error().Message() + ")";
    auto summary = GetCleanErrorSummary(s.errLogPath, fullLog);
    tasks::RemoveWorkFile(s.errLogPath);
    tasks::DiscardOutput(s.plan);
    std::optional<std::string> message = summary ? *summary : std::nullopt;
    if (exitCode == -1) {
      // Killed (the out-of-memory killer, an operator): say so rather than report nothing.
      std::string ended =
          result.termSignal > 0
              ? fmt::format("pg_dump ended without an exit status (signal {})", result.termSignal)
              : "pg_dump ended without an exit status" +
                    (result.error ? " (" + result.error->Message() + ")" : std::string());
      message = message ? ended + "\n" + *message : ended;
    }
    return tasks::FailedResult(s.databaseName, message, exitCode);
  }

  int64_t size = 0;
  if (s.isCustomFormat) {
    const Result<TreeEntry> dump = StatEntry(s.outputPath);
    size = dump ? dump->size : 0;
  } else {
    size = tasks::dirSize(s.outputPath);
  }
  auto warnings = GetWarningSummary(s.errLogPath);
  std::optional<std::string> warningSummary = warnings ? *warnings : std::nullopt;
  tasks::RemoveWorkFile(s.errLogPath);

  ctx.env.log.Printf("  [{}] verifying archive integrity (pg_restore --list)...", s.databaseName);
  ProcessSpec verify;
  verify.program = ctx.config.PgRestorePath;
  verify.args = {"--list", s.outputPath};
  verify.output = OutputMode::kCombined;
  verify.timeout = options.verifyLimit;
  ProcessResult checked = ctx.env.runner.Run(verify);
  if (!checked.ok()) {
    tasks::DiscardOutput(s.plan);
    return tasks::FailedResult(
        s.databaseName,
        fmt::format("Dump succeeded, but integrity check failed (archive may be "
                    "corrupted): {} ({})",
                    TrimSpace(DecodeCP866(checked.out)),
                    checked.error ? checked.error->Message() : "unknown failure"),
        0);
  }

  archives::PublishDumpArgs pub;
  pub.databaseName = s.databaseName;
  pub.plan = s.plan;
  pub.localPath = s.outputPath;
  pub.remoteSubPath = s.remoteSubPath;
  pub.isFile = s.isCustomFormat;
  pub.needsPush = s.needsPush;
  pub.size = size;
  pub.task = s.task;
  pub.warningSummary = warningSummary;
  pub.exitCode = 0;
  pub.sevenZipPath = ctx.config.SevenZipPath;
  pub.compressionSwitch = "-mx0";
  return archives::publishDump(ctx.env, pub, options.publish);
}

// The options are copied into the returned function, so it can be called long after the caller's
// own options are gone. The inner function also converts the job pointer to the base type the
// engine expects.
tasks::StartFn PgDumpEngine(PgDumpOptions options) {
  return [options](const tasks::taskQueueItem& item,
                   tasks::EngineContext& ctx) -> Result<std::unique_ptr<tasks::Job>> {
    auto job = StartPgDump(item, ctx, options);
    if (!job) return job.error();
    return std::unique_ptr<tasks::Job>(std::move(job.value()));
  };
}

}  // namespace cvagent::postgres
