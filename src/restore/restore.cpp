/*
 * Takes a restore order through download, unpacking or loading, and report, and drops verification
 * databases that earlier runs left behind. ExecuteRestore makes the staging folder, picks the path
 * by task type and removes the folder on the way out. The file path does its work here, while the
 * database paths wrap the injected dependencies into step structs for the postgres and sqlserver
 * modules. Their outcomes meet in the two report functions, which need a client in the
 * environment. The leftover clean-up shares none of this: it runs from the records on disk and
 * sends no reports.
 */
#include "restore/restore.h"

#include <algorithm>
#include <filesystem>

#include "archives/sevenzip.h"
#include "common/background.h"
#include "common/cleanup.h"
#include "common/cp866.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/stopping.h"
#include "destinations/rclone_common.h"
#include "postgres/pg_restore_task.h"
#include "postgres/sourcecheck.h"
#include "protocol/messages.h"
#include "protocol/reportqueue.h"
#include "sqlserver/mssql_restore.h"
#include "tasks/tempdir.h"
#include "tasks/verifydb.h"

namespace cvagent::restore {

using namespace protocol;
namespace fs = std::filesystem;

namespace {

// Without an override, a file or PostgreSQL restore gets 48 hours for its tools.
Duration toolLimit(const RestoreDeps& deps) { return deps.toolLimit.value_or(kRestoreToolLimit); }

std::string failureText(const Error& e) { return e.Message(); }

// How long the start-up clean-up waits for a server to take the connection: a hung server
// must not hold a record for psql's whole time limit.
constexpr int kLeftoverConnectTimeoutSec = 15;

}  // namespace

// Leaves `mssql` and `toolLimit` empty. With these defaults alone, a SQL Server order ends in the
// "cannot restore" failure until a caller assigns `mssql`, for example from MSSQLRestore.
RestoreDeps DefaultRestoreDeps() {
  RestoreDeps d;
  d.copyFrom = [](const std::string& sub, const std::string& local, const Env& env,
                  const Destination& dest) {
    return destinations::RcloneCopyFrom(sub, local, env, dest);
  };
  d.copyDirContentsFrom = [](const std::string& sub, const std::string& local, const Env& env,
                             const Destination& dest) {
    return destinations::RcloneCopyDirContentsFrom(sub, local, env, dest);
  };
  d.stagingRoot = [] { return tasks::StagingRoot(); };
  d.passwordArg = [](const std::string& sevenZip, const std::string& password) {
    return archives::sevenZipPasswordArg(sevenZip, password, archives::SevenZipOp::kRead);
  };
  return d;
}

RestoreKindFn MSSQLRestore(RestoreDeps deps) {
  // `deps` is captured by value because the returned function outlives the parameter. The `fail`
  // and `succeed` callbacks below capture by reference, so they are valid only until this call
  // returns and must not be stored beyond it.
  return [deps](const Env& env, const std::string& staging, const Config& config,
                const RestoreJob& job) {
    sqlserver::MSSQLRestoreDeps steps;
    steps.copyFrom = deps.copyFrom;
    steps.passwordArg = deps.passwordArg;
    steps.fail = [&](const std::string& message) {
      reportRestoreFailure(env, job.RestoreID, message);
    };
    steps.succeed = [&] { reportRestoreSuccess(env, job.RestoreID); };
    // Set only when overridden; otherwise the step struct keeps its own default, not the 48 hours
    // that toolLimit() would supply.
    if (deps.toolLimit) steps.toolLimit = *deps.toolLimit;
    steps.checkLimit = std::chrono::minutes(config.VerifyCheckTimeoutMin);
    sqlserver::executeMSSQLRestore(env, staging, config, job, steps);
  };
}

std::string mssqlRestoreUnavailableText() {
  return "this agent build cannot restore SQL Server databases yet; update the agent to a "
         "version that supports SQL Server restores";
}

void reportRestoreFailure(const Env& env, int64_t restoreID, const std::string& message) {
  Log& logger = env.log;
  // The check is made when the failure is reported, so any error that surfaces after the stop
  // began counts as caused by it, even a real one. It is logged but not sent.
  if (AgentStopping()) {
    // Cut short by the stop, not by the copy: with no report the server orders it again.
    logger.Printf(
        "[restore #{}] stopped with the agent ({}); not reported, so the server "
        "orders it again",
        restoreID, message);
    return;
  }
  logger.Printf("[restore #{}] FAILED: {}", restoreID, message);
  RestoreReport r;
  r.RestoreID = restoreID;
  r.Status = kStatusFailed;
  r.ErrorMessage = message;
  (void)deliver(*env.client, kRestoreReportPath, ToJson(r), env.clock);
}

// Unlike the failure report, this one goes out even while the agent is stopping: the restore is
// done, and silence would make the server order it again.
void reportRestoreSuccess(const Env& env, int64_t restoreID) {
  env.log.Printf("[restore #{}] completed successfully", restoreID);
  RestoreReport r;
  r.RestoreID = restoreID;
  r.Status = kStatusSuccess;
  (void)deliver(*env.client, kRestoreReportPath, ToJson(r), env.clock);
}

// A PostgreSQL order needs both the database name and the source: "sales" on host db1, port 5432
// gives "sales@db1:5432". If either is absent, it falls through to the path like the other types.
std::string restoreTargetDescription(const RestoreJob& job) {
  if (job.TaskType == "postgres" && job.TargetDatabaseName && job.TargetSource) {
    return fmt::format("{}@{}:{}", *job.TargetDatabaseName, job.TargetSource->Host,
                       job.TargetSource->Port);
  }
  if (job.TargetPath) return *job.TargetPath;
  return "unknown target";
}

void ExecuteRestore(const Env& env, const Config& config, const RestoreJob& job,
                    const RestoreDeps& deps) {
  Log& logger = env.log;
  // Held until the staging folder is gone: a stop waits for this restore's clean-up.
  StopCleanupGuard stopWaits;
  // Checked after the guard is taken. The other way round, a stop beginning between the two steps
  // would not wait for this restore.
  if (AgentStopping()) {
    logger.Printf("[restore #{}] not started: the agent is stopping", job.RestoreID);
    return;
  }
  logger.Printf("[restore #{}] starting: {} -> {}", job.RestoreID, job.SourceFilePath,
                restoreTargetDescription(job));
  auto staging = deps.stagingRoot();
  if (!staging) {
    reportRestoreFailure(
        env, job.RestoreID,
        fmt::format("failed to create staging directory: {}", failureText(staging.error())));
    return;
  }
  // Declared after the stop guard, so it is destroyed first and the folder is removed while the
  // stop still waits. It runs on every exit below, exceptions included. A failed removal is
  // ignored here; the agent's start-up clean-up looks for orphaned staging folders.
  Cleanup dropStaging([path = *staging] { (void)RemoveTree(path); });

  if (job.TaskType == "files") {
    executeFilesRestore(env, *staging, config, job, deps);
  } else if (job.TaskType == "mssql") {
    if (deps.mssql) {
      deps.mssql(env, *staging, config, job);
    } else {
      reportRestoreFailure(env, job.RestoreID, mssqlRestoreUnavailableText());
    }
  } else {
    // Takes every type other than "files" and "mssql", not just "postgres".
    executePostgresRestore(env, *staging, config, job, deps);
  }
}

void executeFilesRestore(const Env& env, const std::string& staging, const Config& config,
                         const RestoreJob& job, const RestoreDeps& deps) {
  Log& logger = env.log;
  const int64_t id = job.RestoreID;
  auto fail = [&](const std::string& message) { reportRestoreFailure(env, id, message); };
  // Tested before the download, so an order without a target costs no transfer.
  if (!job.TargetPath || job.TargetPath->empty()) {
    fail("no target path specified for files restore");
    return;
  }
  const std::string& target = *job.TargetPath;

  logger.Printf("[restore #{}] downloading from destination...", id);
  const std::string archive = paths::Join(staging, kDownloadedArchiveName);
  if (Status st = deps.copyFrom(job.SourceFilePath, archive, env, job.Destination); !st) {
    fail(fmt::format("failed to download from destination: {}", failureText(st.error())));
    return;
  }

  // Comes after the download, so a failed transfer does not create the target folder.
  if (Status made = CreateDirs(target); !made) {
    const Error& e = made.error();
    // The innermost available text is used, because the prefix already names the step that failed.
    fail(fmt::format("failed to create target path: {}",
                     e.Cause() ? e.Cause()->Message() : e.Message()));
    return;
  }

  archives::SevenZipCall call;
  // "x" keeps the folder structure of the archive, and "-y" answers 7-Zip's questions, as nobody
  // is there to do so; existing files of the same name are overwritten. 7-Zip wants the folder
  // attached to "-o" without a space.
  call.switches = {"x", "-y", "-o" + LongPathText(target)};
  call.names = {archive};
  call.password = job.DecryptionPassword;
  call.passwordFor = deps.passwordArg;
  call.logPrefix = fmt::format("[restore #{}] ", id);
  logger.Printf("[restore #{}] extracting to {}...", id, target);
  // The tool gets an environment without a client; the outcome is reported through the original
  // `env`.
  auto r = archives::RunSevenZip(env.WithClient(nullptr), config.SevenZipPath, call, "",
                                 toolLimit(deps));
  if (!r) {
    fail("extraction failed: " + r.error().Message());
    return;
  }
  // A call that returned a result can still carry an error from the run itself, so both levels are
  // tested before success is reported. The flag tells the text function whether a password was
  // given.
  if (r->error) {
    fail("extraction failed: " +
         archives::sevenZipFailureText(*r, job.DecryptionPassword.has_value()));
    return;
  }
  reportRestoreSuccess(env, id);
}

void executePostgresRestore(const Env& env, const std::string& staging, const Config& config,
                            const RestoreJob& job, const RestoreDeps& deps) {
  postgres::PgRestoreDeps steps;
  steps.copyFrom = deps.copyFrom;
  steps.copyDirContentsFrom = deps.copyDirContentsFrom;
  steps.passwordArg = deps.passwordArg;
  steps.fail = [&](const std::string& message) {
    reportRestoreFailure(env, job.RestoreID, message);
  };
  steps.succeed = [&] { reportRestoreSuccess(env, job.RestoreID); };
  steps.toolLimit = toolLimit(deps);
  postgres::executePostgresRestore(env, staging, config, job, steps);
}

// Works through the records one after another, so a slow server delays the ones after it. An
// unusable record is skipped without ending the loop, but an unusable records folder means nothing
// is dropped.
void DropLeftoverVerificationDatabases(const Env& env, const Config& config,
                                       sqlserver::SqlClient* sql) {
  Log& logger = env.log;
  if (Status st = tasks::CheckVerifyRecordsDir(); !st) {
    logger.Printf("Verification database records are not used: {}", st.error().Message());
    return;
  }
  for (const tasks::VerifyRecord& rec : tasks::ListVerifyDatabases()) {
    if (rec.error) {
      logger.Printf("Verification database record {} cannot be used (kept for the next start): {}",
                    rec.file, rec.error->Message());
      continue;
    }
    // This run's own records belong to restores running beside this clean-up.
    if (!rec.leftover) continue;
    (void)tasks::DropLeftoverVerifyDatabase(
        logger, rec, [&](const tasks::VerifyDatabase& db) -> Result<tasks::VerifyDrop> {
          if (db.kind == tasks::kVerifyMSSQL) {
            return sqlserver::mssqlDropVerifyDatabase(
                sql != nullptr ? *sql : sqlserver::OdbcClient(), sqlserver::kSettleLimit, db);
          }
          // Every kind other than SQL Server is handled as PostgreSQL. The timeout is set on this
          // local `server`, so the recorded data stays unchanged.
          postgres::PgServer server = postgres::pgServerOf(db.server);
          server.connectTimeoutSec = kLeftoverConnectTimeoutSec;
          return postgres::dropPgVerification(config.PsqlPath, server, db, env.WithClient(nullptr));
        });
  }
}

void StartLeftoverVerificationCleanup(const Env& env, const Config& config) {
  // Done on the caller's thread, before the background work begins to list records.
  tasks::RemoveUnfinishedVerifyRecords();
  // `env` is copied but `config` is captured by reference, so the caller must keep `config`, and
  // the log that `env` refers to, alive for as long as the background work may run. AgentMain does
  // this by never destroying them.
  Status started = StartDetached([env, &config] {
    try {
      DropLeftoverVerificationDatabases(env, config);
    } catch (...) {
      env.log.Printf("Verification database clean-up failed unexpectedly: {}",
                     DescribeCurrentException());
    }
  });
  // A failed start is only logged: the records stay on disk and the agent carries on.
  if (!started) {
    env.log.Printf("Verification database clean-up not started: {}", started.error().Message());
  }
}

}  // namespace cvagent::restore
