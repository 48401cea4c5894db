/*
 * Backs up one SQL Server database as a background job and clears away hand-off copies that
 * earlier runs left behind. StartMSSQLBackup plans the output names, fills a shared MSSQLJobState
 * and starts run() on a detached task, which has SQL Server write into the hand-off folder,
 * verifies the copy there and takes it to the output path. CompleteMSSQLBackup waits for that
 * task's signal, then either reports the error text or compresses where needed and publishes. The
 * state is the only channel between the two halves, so its result fields may be read only after
 * the signal has fired. The sweep at the end relies on the file names and the folder lock that
 * run() uses.
 */
#include "sqlserver/backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "archives/sevenzip.h"
#include "common/background.h"
#include "common/cleanup.h"
#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/handoff.h"
#include "sqlserver/mssql.h"
#include "tasks/extcmd.h"
#include "tasks/freespace.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/publish.h"
#include "tasks/tempdir.h"

namespace cvagent::sqlserver {

namespace fs = std::filesystem;

// Shared by the MSSQLJob and the detached task, so it lives until both have let go of it.
// StartMSSQLBackup fills the first group of fields before the task starts.
struct MSSQLJobState {
  protocol::Task task;
  protocol::Source source;
  std::string databaseName;
  std::string outputPath;
  std::string remoteSubPath;
  bool needsPush = false;
  std::string activityText;
  std::unique_ptr<tasks::CompletionSignal> done;
  tasks::OutputPlan plan;
  // The server's own percentage of the running BACKUP.
  std::unique_ptr<Progress> progress;

  // Written by the job's task before `done` fires, read after.
  bool compressed = false;
  // Does not fail the job: it is handed to publishDump along with a good copy.
  std::optional<std::string> warning;
  // Empty means success; this is the test CompleteMSSQLBackup makes after the wait.
  std::string errText;
  int64_t size = 0;
  // The room the backup still needs in the hand-off and staging folders, until the job is
  // gone.
  std::vector<std::shared_ptr<tasks::SpaceClaim>> spaceClaims;
};

namespace {

// Gives a reference, and StartMSSQLBackup keeps its address in the detached task, so a client set
// in the options must outlive that task.
SqlClient& clientOf(const MSSQLBackupOptions& o) { return o.client ? *o.client : OdbcClient(); }

// A driver that holds a statement's messages until it ends (FreeTDS) gives the STATS
// messages only then; until one arrives as it is sent, the running backup's
// percent_complete is asked for this often on another connection.
constexpr Duration kPercentPoll = std::chrono::seconds(5);
// Also bounds the wait in Stop(), which has to let a running query finish before it can join the
// thread.
constexpr Duration kPercentQueryLimit = std::chrono::seconds(10);

// Asks for percent_complete of the running backup of `db` until stopped or until a STATS
// message came as it was sent. A failure (no VIEW SERVER STATE right) ends the asking:
// progress is shown as the messages come then.
class PercentPoller {
 public:
  // Without a Progress there is nowhere to put the answer, so no thread starts. The thread starts
  // in the body, once every member it reads has been initialised.
  PercentPoller(SqlConn& conn, Clock& clock, std::string db, Progress* progress)
      : conn_(conn), clock_(clock), db_(std::move(db)), progress_(progress) {
    if (progress_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~PercentPoller() { Stop(); }
  // Called from the statement's message callback while run() reads the flag on its own thread,
  // hence the atomic. The flag is looked at after a wait, so one query already under way may still
  // report.
  void Heard() { heard_ = true; }
  // May be called again, as the destructor does after an explicit stop: the second call finds no
  // joinable thread.
  void Stop() {
    {
      // This scope must close before the join: run() takes mu_ again after its query, and would
      // wait forever if it were still held here.
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits first and asks afterwards, so a backup that ends within the first interval is never
    // queried. Setting stopped_ ends the wait early.
    while (!clock_.WaitFor(lock, cv_, kPercentPoll, [this] { return stopped_; })) {
      if (heard_) return;
      // The lock is released for the query so that Stop() can set stopped_ meanwhile; the next
      // wait then sees it at once.
      lock.unlock();
      auto rows = conn_.Query(kPercentQueryLimit,
                              "SELECT CAST(percent_complete AS int) FROM sys.dm_exec_requests "
                              "WHERE command = 'BACKUP DATABASE' AND database_id = DB_ID(@p1)",
                              {db_});
      lock.lock();
      if (!rows) return;
      if (!rows->empty() && !rows->front().values.empty()) {
        // Other value types are passed over, which leaves the last shown percentage as it was.
        if (const int64_t* v = std::get_if<int64_t>(&rows->front().values[0])) {
          progress_->SetPercent(static_cast<double>(*v));
        }
      }
    }
  }

  SqlConn& conn_;
  Clock& clock_;
  const std::string db_;
  Progress* progress_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> heard_{false};
  std::thread thread_;
};

// One error can carry several server messages, so the whole list of numbers is searched, not just
// the first.
bool hasNumber(const Error& e, int64_t n) {
  auto nums = sqlErrNumbers(e);
  return std::find(nums.begin(), nums.end(), n) != nums.end();
}

// The pages the database's data files use, asked inside the database (FILEPROPERTY reads
// the current one); a backup holds about that much.
constexpr const char* kUsedSizeSQL =
    "SET NOCOUNT ON; DECLARE @proc nvarchar(400) = QUOTENAME(@p1) + N'.sys.sp_executesql'; "
    "EXEC @proc N'SELECT CAST(SUM(CAST(FILEPROPERTY(name, ''SpaceUsed'') AS bigint)) * 8192 AS "
    "bigint) FROM sys.database_files WHERE type = 0'";

// Accepts the size as an integer or as text that is a whole unsigned number. "8192" gives 8192,
// while "8192 B" is an error because parsing has to reach the end of the text.
Result<uint64_t> usedSize(SqlPool& pool, const std::string& db, Duration limit) {
  auto rows = pool.Query(limit, kUsedSizeSQL, {db});
  if (!rows) return Error("used size: " + sqlErrText(rows.error()));
  if (rows->empty() || rows->front().values.empty()) return Error("used size: no answer");
  const SqlValue& v = rows->front().values[0];
  if (const auto* n = std::get_if<int64_t>(&v); n != nullptr && *n >= 0) {
    return static_cast<uint64_t>(*n);
  }
  const std::string text = SqlValueText(v);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("used size: the answer was " + Quote(text));
  }
  return n;
}

// SQL Server writes the copy into the hand-off folder, and the agent moves it into staging
// from there, where a 7-Zip archive (compression where SQL Server did not compress,
// encryption) is written beside it before the backup file is removed.
Status checkBackupSpace(MSSQLJobState& s, SqlPool& pool, const DirHandle& handoff,
                        const std::string& handoffName, bool sqlServerCompresses, const Env& env,
                        Duration limit) {
  if (!tasks::FreeSpaceCheckOn()) return OkStatus();
  const std::string& db = s.databaseName;
  auto size = usedSize(pool, db, limit);
  if (!size) {
    // The check is only an estimate, so failing to get the size is logged and the backup goes
    // ahead.
    tasks::LogNoEstimate(env, db, size.error().Message());
    return OkStatus();
  }
  const bool archived = s.task.Encrypts() || !sqlServerCompresses;
  // The backup file and its archive exist side by side for a while, so an archived copy counts
  // twice: 40 GiB used means 80 GiB staged. Doubling that would overflow is capped at UINT64_MAX
  // instead of wrapping to a small number.
  const uint64_t staged = !archived ? *size : *size > UINT64_MAX / 2 ? UINT64_MAX : *size * 2;
  const std::string what = "the backup of " + db;
  const std::string stagedWhat = archived ? what + " and its 7-Zip archive" : what;
  // Stays false when either identity cannot be read; the two folders are then claimed separately.
  bool sameVolume = false;
  if (s.plan.dir) {
    auto a = handoff.Identity();
    auto b = s.plan.dir->Identity();
    sameVolume = a && b && a->volume == b->volume;
  }
  const std::vector<std::string> stagedPaths = {s.outputPath, s.outputPath + ".7z"};
  // Claims room in one folder and ties the claim to the files that will fill it. The claim can
  // come back empty without an error, and then there is nothing to track.
  auto claim = [&](const DirHandle& dir, const std::string& shown, uint64_t estimate,
                   const std::string& text, std::vector<std::string> paths) -> Status {
    auto c = tasks::ClaimFreeSpace(env, db, dir, shown, estimate, text);
    if (!c) return c.error();
    if (*c) {
      for (const std::string& p : paths) (*c)->Track(p);
      s.spaceClaims.push_back(std::move(*c));
    }
    return OkStatus();
  };
  // On one volume the move needs no second copy, so a single claim for the staged amount covers
  // both folders. With 40 GiB used and an archive to make, that is one claim of 80 GiB; on two
  // volumes it is 40 GiB for the hand-off folder and 80 GiB for staging.
  if (!s.plan.dir || sameVolume) {
    std::vector<std::string> paths = stagedPaths;
    paths.push_back(handoff.PathOf(handoffName));
    return claim(handoff, handoff.Path(), sameVolume ? staged : *size,
                 sameVolume ? stagedWhat : what, paths);
  }
  if (Status st = claim(handoff, handoff.Path(), *size, what, {handoff.PathOf(handoffName)}); !st) {
    return st;
  }
  return claim(*s.plan.dir, s.plan.folder, staged, stagedWhat, stagedPaths);
}

// The job's work; every failure ends in state.errText.
void run(MSSQLJobState& s, SqlClient& sql, const Env& env, Duration limit) {
  Log& logger = env.log;
  Clock& clock = env.clock;
  // One deadline covers the whole job: each step gets what the earlier ones left. With a 48 hour
  // limit, a backup that took 30 hours leaves 18 for the verification.
  const TimePoint deadline = clock.Now() + limit;
  const std::string& db = s.databaseName;
  auto left = [&] { return remaining(clock, deadline); };

  auto pool = MssqlSession::OpenSupported(sql, left, connSpecOf(s.source));
  if (!pool) {
    s.errText = pool.error().Message();
    return;
  }
  const mssqlServerInfo* info = &pool->info();

  auto enc =
      (*pool)->Query(left(), "SELECT is_encrypted FROM sys.databases WHERE name = @p1", {db});
  if (!enc) {
    s.errText = mssqlConnectError(enc.error());
    return;
  }
  // No row means that sys.databases shows no database of this name to the login.
  if (enc->empty() || enc->front().values.empty()) {
    s.errText = fmt::format("Database {} not found on SQL Server", db);
    return;
  }
  const SqlValue& flag = enc->front().values[0];
  // The bit column may arrive as a boolean or as an integer, depending on the client, so both are
  // accepted.
  const bool tde = (std::holds_alternative<bool>(flag) && std::get<bool>(flag)) ||
                   (std::holds_alternative<int64_t>(flag) && std::get<int64_t>(flag) != 0);
  if (tde) {
    s.warning =
        codedMessage("srv.mssql_tde_warning", std::map<std::string, std::string>{{"db", db}});
  }

  auto dir = mssqlBackupDir(info->InstanceName);
  if (!dir) {
    s.errText = dir.error().Message();
    return;
  }
  // Held until the copy has left the folder: a starting agent's clean-up leaves it alone.
  auto inUse = lockHandoffShared(*dir);
  if (!inUse) {
    s.errText = inUse.error().Message();
    return;
  }
  // The ending must keep the form isHandoffCopyName checks, or a copy left by a killed agent would
  // not be swept. The random part keeps two runs for the same database apart.
  const std::string tmpName = fmt::format("{}_{}.bak", mssqlSafeFileName(db), randomHex(8));
  // Asked before SQL Server writes anything. The edition test is the same as the one that sets
  // s.compressed below, so the estimate matches the first attempt.
  if (Status room = checkBackupSpace(s, **pool, *dir, tmpName,
                                     info->EngineEdition != kEngineEditionExpress, env, left());
      !room) {
    s.errText = room.error().Message();
    return;
  }
  const std::string tmp = dir->PathOf(tmpName);
  // Runs on every later return, also after a good move, when there may be nothing left to remove;
  // that is why the result is dropped. Being declared after inUse, it is destroyed first and so
  // removes the file while the folder lock is still held.
  Cleanup dropTemp([&] { (void)dir->Remove(tmpName); });

  logger.Printf("  [{}] BACKUP DATABASE (COPY_ONLY, CHECKSUM) -> {}", db, tmp);
  // STATS: the server tells every 5 percent how far it is, read for the heartbeats.
  const std::string plain = "COPY_ONLY, CHECKSUM, INIT, FORMAT, STATS = 5";
  Progress* progress = s.progress.get();
  // One attempt with its own poller, so a retry starts asking afresh. The limit is worked out when
  // the attempt begins, which gives a retry only the time that remains.
  auto backup = [&](const std::string& statement) {
    PercentPoller poller(**pool, env.clock, db, progress);
    Status done = tasks::runWithHeartbeat(
        env, s.activityText,
        [&pool, &statement, &tmp, progress, &poller, limit = left()] {
          return (*pool)->ExecWithInfo(limit, statement, {tmp},
                                       [progress, &poller](const std::string& m) {
                                         // A message has come, so the poller can stop asking and
                                         // leave the percentage to the STATS lines.
                                         poller.Heard();
                                         ReadSqlServerStatsLine(m, *progress);
                                       });
        },
        progress);
    // Joins the poller before the attempt's result is acted on, so no late answer from it reaches
    // the Progress during a retry or the verification.
    poller.Stop();
    return done;
  };
  s.compressed = info->EngineEdition != kEngineEditionExpress;
  std::string options = plain;
  // 4194304 bytes is 4 MiB per transfer. Some SQL Server releases compress a TDE database only
  // when a transfer size above 64 KiB is given.
  if (s.compressed) options += ", COMPRESSION, MAXTRANSFERSIZE = 4194304";
  const std::string head = "BACKUP DATABASE " + quoteIdent(db) + " TO DISK = @p1 WITH ";
  Status st = backup(head + options);
  // The edition test above is only a first guess; the server has the last word. The message text
  // is searched as well as the number, so a refusal under another number also leads to the plain
  // attempt.
  if (!st && s.compressed &&
      (hasNumber(st.error(), 1844) ||
       LowerText(sqlErrText(st.error())).find("compression") != std::string::npos)) {
    logger.Printf("  [{}] this edition cannot compress backups - copying without compression", db);
    (void)dir->Remove(tmpName);
    // CompleteMSSQLBackup chooses its 7-Zip step and level by this flag, so it has to describe the
    // attempt that produced the file.
    s.compressed = false;
    st = backup(head + plain);
  }
  if (!st) {
    s.errText = mssqlBackupError(st.error(), db);
    return;
  }

  // Looked at, never followed: SQL Server's account may have put anything at the name.
  auto written = dir->Stat(tmpName);
  // Stat can fail, or succeed and find nothing; the message tells the two apart, using the "no
  // such file" text for the second.
  if (!written || !*written) {
    std::string why =
        !written ? written.error().Message()
                 : "stat " + tmp + ": " +
                       ErrorCodeText(std::make_error_code(std::errc::no_such_file_or_directory));
    s.errText = fmt::format(
        "SQL Server reported the copy as written, but {} is not on this computer - the agent "
        "must run on the same computer as SQL Server ({})",
        tmp, why);
    return;
  }
  if ((*written)->isLink || (*written)->isDir) {
    s.errText = fmt::format(
        "SQL Server reported the copy as written, but {} is not a plain file; the copy is not "
        "used",
        tmp);
    return;
  }

  logger.Printf("  [{}] RESTORE VERIFYONLY ...", db);
  // Has to come before the move, because SQL Server reads the file under the hand-off path.
  Status verify = execWithHeartbeat(env, left(), **pool, "Verifying " + db,
                                    "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM", {tmp});
  if (!verify) {
    // Error 262 is a missing permission and says nothing about the copy, so the job goes on. Any
    // other failure ends it, and dropTemp removes the copy.
    if (hasNumber(verify.error(), 262)) {
      logger.Printf(
          "  [{}] RESTORE VERIFYONLY skipped: the login has no CREATE DATABASE permission "
          "(dbcreator); the copy was made WITH CHECKSUM",
          db);
    } else {
      s.errText = codedMessage(
          "srv.mssql_verify_failed",
          std::map<std::string, std::string>{{"db", db}, {"error", sqlErrText(verify.error())}});
      return;
    }
  }

  // A failed move may leave part of a file at the output path, so that is removed here, while
  // dropTemp sees to the hand-off side.
  if (Status mv = takeFromSQLServer(*dir, tmpName, s.outputPath); !mv) {
    tasks::RemoveWorkFile(s.outputPath);
    s.errText = fmt::format("Copy succeeded, but moving it to {} failed: {}", s.outputPath,
                            mv.error().Message());
    return;
  }
  std::error_code ec;
  auto n = fs::file_size(FsPath(s.outputPath), ec);
  // An unreadable size is reported as 0 and does not fail a finished copy.
  s.size = ec ? 0 : static_cast<int64_t>(n);
}

}  // namespace

MSSQLJob::MSSQLJob(std::shared_ptr<MSSQLJobState> state, MSSQLBackupOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}
MSSQLJob::~MSSQLJob() = default;
std::string MSSQLJob::ActivityText() const { return state_->activityText; }
Progress* MSSQLJob::JobProgress() { return state_->progress.get(); }
tasks::CompletionSignal& MSSQLJob::Done() { return *state_->done; }
tasks::JobOutcome MSSQLJob::Complete(tasks::EngineContext& ctx) {
  return CompleteMSSQLBackup(*this, ctx);
}
const std::string& MSSQLJob::OutputPath() const { return state_->outputPath; }
const std::string& MSSQLJob::FinalPath() const { return state_->plan.finalPath; }
const std::string& MSSQLJob::RemoteSubPath() const { return state_->remoteSubPath; }

Result<protocol::Source> mssqlSourceOf(const protocol::Task& task) {
  if (!task.Source) return Error("task has no source connection info");
  return *task.Source;
}

// Errors in the source, the plan or the start of the task are returned here. Whatever goes wrong
// later ends up in errText and is seen by CompleteMSSQLBackup.
Result<std::unique_ptr<MSSQLJob>> StartMSSQLBackup(const tasks::taskQueueItem& item,
                                                   tasks::EngineContext& ctx,
                                                   const MSSQLBackupOptions& options) {
  const std::string& databaseName = item.databaseName;
  const protocol::Task& task = item.task;
  auto source = mssqlSourceOf(task);
  if (!source) return source.error();
  auto s = std::make_shared<MSSQLJobState>();
  s->task = task;
  s->source = *source;
  s->databaseName = databaseName;
  s->needsPush = item.needsPush;
  s->activityText = "Backing up " + databaseName;
  s->progress = std::make_unique<Progress>(ctx.env.clock);

  // Names that fold to the same file (a:b and a_b) get their own names.
  tasks::OutputRequest req;
  req.nameOf = [](const std::string& db) -> Result<std::string> { return mssqlSafeFileName(db); };
  req.fileName = tasks::CopyTimeStamp(ctx.env.clock.WallNow());
  req.ext = ".bak";
  // CompleteMSSQLBackup may add this extension to the planned name, so the planner is told of it
  // in advance.
  req.laterExts = {".7z"};
  auto plan = ctx.planner->Plan(item, req);
  if (!plan) return plan.error();
  s->plan = *plan;
  s->outputPath = plan->writePath;
  s->remoteSubPath = plan->relPath;

  s->done = std::make_unique<tasks::CompletionSignal>(ctx.wake);
  SqlClient* sql = &clientOf(options);
  const Env env = ctx.env;
  const Duration limit = options.jobLimit;
  // Captures the shared state and copies of env and limit, not ctx or options, since those
  // references may be gone while the task still runs.
  Status started = StartDetached([s, sql, env, limit] {
    // Nothing may leave this block by exception: Fire() would be skipped and CompleteMSSQLBackup
    // would wait without end.
    try {
      run(*s, *sql, env, limit);
    } catch (...) {
      s->errText = "Unexpected agent error: " + DescribeCurrentException();
    }
    // Comes last, after all result fields are written, because the waiting side reads them without
    // a lock.
    s->done->Fire();
  });
  if (!started) return Wrap("start the backup task", started.error());
  return std::make_unique<MSSQLJob>(s, options);
}

protocol::AgentReportItem CompleteMSSQLBackup(MSSQLJob& job, tasks::EngineContext& ctx) {
  MSSQLJobState& s = job.State();
  const MSSQLBackupOptions& options = job.Options();
  s.done->Wait();
  const std::string& db = s.databaseName;
  if (!s.errText.empty()) {
    tasks::DiscardOutput(s.plan);
    return tasks::FailedResult(db, s.errText);
  }

  // Data that SQL Server compressed gains little from a second pass, so -mx0 only stores it; -mx5
  // is 7-Zip's normal level.
  const std::string level = s.compressed ? "-mx0" : "-mx5";
  const bool encrypt = s.task.Encrypts();
  std::string path = s.outputPath;
  std::string remote = s.remoteSubPath;
  int64_t size = s.size;
  // Only a copy that is neither compressed nor to be encrypted is archived here. An encrypted task
  // passes its .bak on to publishDump together with the level chosen above.
  if (!s.compressed && !encrypt) {
    ctx.env.log.Printf("  [{}] compressing the copy with 7-Zip...", db);
    const std::string archive = s.outputPath + ".7z";
    archives::SevenZipCall call;
    call.switches = {"a", "-t7z", "-mx5", "-y"};
    call.names = {archive, s.outputPath};
    call.op = archives::SevenZipOp::kCreate;
    auto r = archives::RunSevenZip(ctx.env, ctx.config.SevenZipPath, call, "compressing " + db,
                                   options.compressLimit);
    // The .bak goes whether or not the archive succeeded: it is either replaced by the archive or
    // part of a failed job.
    tasks::RemoveWorkFile(s.outputPath);
    // Either 7-Zip could not be run at all, or it ran and reported an error; a partial archive is
    // removed in both cases.
    if (!r || r->error) {
      tasks::RemoveWorkFile(archive);
      const std::string why =
          r ? fmt::format("{} ({})", r->text, r->error->Message()) : r.error().Message();
      return tasks::FailedResult(db, "Copy succeeded, but compression failed: " + why);
    }
    std::error_code ec;
    auto n = fs::file_size(FsPath(archive), ec);
    size = ec ? 0 : static_cast<int64_t>(n);
    path = archive;
    // Keeps the remote name in step with the local file, which now ends in .bak.7z.
    remote += ".7z";
  }

  archives::PublishDumpArgs pub;
  pub.databaseName = db;
  pub.plan = s.plan;
  pub.localPath = path;
  pub.remoteSubPath = remote;
  pub.isFile = true;
  pub.needsPush = s.needsPush;
  pub.size = size;
  pub.task = s.task;
  pub.warningSummary = s.warning;
  pub.sevenZipPath = ctx.config.SevenZipPath;
  pub.compressionSwitch = level;
  return archives::publishDump(ctx.env, pub, options.publish);
}

Status execWithHeartbeat(const Env& env, Duration limit, SqlConn& pool, const std::string& activity,
                         const std::string& statement, const SqlParams& params) {
  // The statement and its parameters are copied into the callback, but the connection is held by
  // reference and must outlive the call.
  return tasks::runWithHeartbeat(env, activity, [&pool, limit, statement, params] {
    return pool.Exec(limit, statement, params);
  });
}

Status moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(FsPath(from), FsPath(to), ec);
  if (!ec) return {};
  std::ifstream in(FsPath(from), std::ios::binary);
  // ec still holds the rename's error, so a missing source is reported with the reason the rename
  // gave.
  if (!in) return Error(fmt::format("open {}: {}", from, ErrorCodeText(ec)));
  std::ofstream out(FsPath(to), std::ios::binary | std::ios::trunc);
  if (!out) return Error(fmt::format("create {}: cannot open the file for writing", to));
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count. A file of 2.5 MiB is written as 1, 1 and 0.5 MiB.
    if (n > 0 && !out.write(buf.data(), n)) {
      return Error(fmt::format("write {}: the copy could not be written", to));
    }
  }
  if (in.bad()) return Error(fmt::format("read {}: the copy could not be read", from));
  // Closing flushes the buffered data, so a full disk may show only here. The source must not be
  // deleted before this check.
  out.close();
  if (!out) return Error(fmt::format("close {}: the copy could not be completed", to));
  // Windows does not remove a file that this stream still holds open.
  in.close();
  fs::remove(FsPath(from), ec);
  // The copy at `to` is complete by now, but the leftover source still makes the call fail.
  if (ec) return Error(fmt::format("remove {}: {}", from, ErrorCodeText(ec)));
  return {};
}

std::string mssqlServiceName(const std::string& instanceName) {
  if (TrimSpace(instanceName).empty()) return "MSSQLSERVER";
  return "MSSQL$" + instanceName;
}

Result<DirHandle> mssqlBackupDir(const std::string& instanceName) {
  std::error_code ec;
  if (!mssqlBackupDirSetting.empty()) {
    const std::string& dir = mssqlBackupDirSetting;
    // Asked before the folder is created, so that only a folder made here gets new permissions and
    // an existing one keeps its own.
    bool existed = fs::exists(FsPath(dir), ec);
    fs::create_directories(FsPath(dir), ec);
    if (ec) return Error(fmt::format("mkdir {}: {}", dir, ErrorCodeText(ec)));
    if (!existed) fs::permissions(FsPath(dir), fs::perms::owner_all, ec);
    return DirHandle::Open(dir);
  }
  // A name of nothing but spaces counts as the default instance, as in mssqlServiceName. The
  // folder gets the file-name form of the instance, while the service name needs it unchanged.
  const bool defaultInstance = TrimSpace(instanceName).empty();
  const std::string folderName = defaultInstance ? "MSSQLSERVER" : mssqlSafeFileName(instanceName);
  return prepareHandoffDir(handoffRoot(), folderName, mssqlServiceName(instanceName));
}

namespace {

// What the backup and the restore name their hand-off copies: the database's file name (or
// "restore"), "_", 16 lower-case hexadecimal digits, ".bak".
bool isHandoffCopyName(const std::string& name) {
  // The tail is 21 characters. "sales_0123456789abcdef.bak" has 26, so the "_" is looked for at
  // index 5 and the digits at 6 to 21.
  constexpr size_t kTail = 1 + 16 + 4;
  if (name.size() <= kTail || name.compare(name.size() - 4, 4, ".bak") != 0) return false;
  const size_t at = name.size() - kTail;
  if (name[at] != '_') return false;
  for (size_t i = at + 1; i < at + 17; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void sweepHandoffDir(Log& logger, const DirHandle& dir) {
  // Held until the sweep returns. run() holds the shared form of this lock while its copy is in
  // the folder, so the two cannot overlap.
  auto alone = lockHandoffAlone(dir);
  if (!alone) {
    logger.Printf("Cannot check the SQL Server hand-off folder {} for leftovers: {}", dir.Path(),
                  alone.error().Message());
    return;
  }
  if (!*alone) {
    logger.Printf(
        "Another agent is using the SQL Server hand-off folder {}: its copies there are left "
        "alone",
        dir.Path());
    return;
  }
  auto names = dir.List();
  if (!names) {
    logger.Printf("Cannot check the SQL Server hand-off folder {} for leftovers: {}", dir.Path(),
                  names.error().Message());
    return;
  }
  for (const std::string& name : *names) {
    if (!isHandoffCopyName(name)) continue;
    // Only plain files: the agent never makes a link or a folder there.
    auto entry = dir.Stat(name);
    if (!entry || !*entry || (*entry)->isLink || (*entry)->isDir) continue;
    if (Status st = dir.Remove(name); !st) {
      logger.Printf("Cannot remove the leftover SQL Server hand-off copy {}: {}", dir.PathOf(name),
                    st.error().Message());
    } else {
      logger.Printf("Removed the SQL Server hand-off copy {}, left by an earlier run",
                    dir.PathOf(name));
    }
  }
}

}  // namespace

void CleanupHandoffLeftovers(Log& logger) {
  // A folder named by the setting is the only one used, so it alone is swept. Otherwise each
  // instance has its own folder under the root.
  if (!mssqlBackupDirSetting.empty()) {
    if (!PathExists(mssqlBackupDirSetting)) return;
    if (auto dir = DirHandle::Open(mssqlBackupDirSetting)) sweepHandoffDir(logger, *dir);
    return;
  }
  const std::string root = handoffRoot();
  auto parent = DirHandle::Open(paths::Dir(root));
  if (!parent) return;
  auto top = parent->Stat(paths::Base(root));
  if (!top || !*top) return;  // no SQL Server work yet
  auto base = parent->OpenDir(paths::Base(root));
  if (!base) {
    logger.Printf("Cannot check the SQL Server hand-off folder {} for leftovers: {}", root,
                  base.error().Message());
    return;
  }
  // A root that fails this check ends the whole clean-up, whereas an instance folder that fails it
  // below is skipped and the others are still swept.
  if (Status st = handoffDirIsOurs(*base); !st) {
    logger.Printf("SQL Server hand-off folders are not checked for leftovers: {}",
                  st.error().Message());
    return;
  }
  auto instances = base->List();
  if (!instances) return;
  for (const std::string& name : *instances) {
    auto entry = base->Stat(name);
    if (!entry || !*entry || (*entry)->isLink || !(*entry)->isDir) continue;
    auto dir = base->OpenDir(name);
    if (!dir) continue;
    if (Status st = handoffDirIsOurs(*dir); !st) {
      logger.Printf("SQL Server hand-off folders are not checked for leftovers: {}",
                    st.error().Message());
      continue;
    }
    sweepHandoffDir(logger, *dir);
  }
}

tasks::StartFn MSSQLBackupEngine(MSSQLBackupOptions options) {
  // The options are copied into the function, which may be called for many jobs after this one
  // returns.
  return [options](const tasks::taskQueueItem& item,
                   tasks::EngineContext& ctx) -> Result<std::unique_ptr<tasks::Job>> {
    auto job = StartMSSQLBackup(item, ctx, options);
    if (!job) return job.error();
    return std::unique_ptr<tasks::Job>(std::move(job.value()));
  };
}

}  // namespace cvagent::sqlserver
