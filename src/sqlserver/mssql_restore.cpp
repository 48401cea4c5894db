#include "sqlserver/mssql_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "archives/sevenzip.h"
#include "common/cleanup.h"
#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "sqlserver/backup.h"
#include "sqlserver/handoff.h"
#include "sqlserver/mssql.h"
#include "tasks/verifydb.h"

namespace cvagent::sqlserver {

namespace fs = std::filesystem;

namespace {

std::string trimTrailingSeparators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// The path comes from the server that made the backup, so both kinds of separator count.
// "D:\Data\Sales.MDF" gives ".mdf"; in "D:\Data.old\Sales" the last dot lies before the last
// separator, so the result is empty.
std::string extensionOf(std::string physical) {
  std::replace(physical.begin(), physical.end(), '\\', '/');
  size_t slash = physical.rfind('/');
  size_t dot = physical.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return LowerText(physical.substr(dot));
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The name appears twice in the statement, quoted for DROP and bound as @p1 for DB_ID, so the
// caller must pass the same name as the first parameter. A database that does not exist is no
// error.
std::string dropStatement(const std::string& name) {
  return "IF DB_ID(@p1) IS NOT NULL DROP DATABASE " + quoteIdent(name);
}

// The database a RESTORE makes shows in sys.databases from the RESTORE's start: its identity
// goes on record as soon as it does, so a crash during a long RESTORE still leaves the proof
// of whose database it is.
class IdentityWatch {
 public:
  IdentityWatch(SqlConn& pool, const MSSQLRestoreDeps& deps, const std::string& name,
                std::function<void(const std::string&)> found)
      : thread_([this, &pool, deps, name, found = std::move(found)] {
          std::unique_lock<std::mutex> lock(mu_);
          while (!cv_.wait_for(lock, deps.identityPoll, [this] { return stop_; })) {
            lock.unlock();
            auto identity = mssqlDatabaseIdentity(pool, deps.settleLimit, name);
            lock.lock();
            if (stop_) return;
            if (identity && !identity->empty()) {
              found(*identity);
              return;
            }
          }
        }) {}
  ~IdentityWatch() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  IdentityWatch(const IdentityWatch&) = delete;
  IdentityWatch& operator=(const IdentityWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// How many of CHECKDB's messages go into the report.
constexpr size_t kCheckdbMessages = 5;

// DBCC CHECKDB on the database a verification restored. Returns its first messages when it
// found damage; nothing when the database is clean or the check could not finish (logged).
std::optional<std::string> checkRestoredDatabase(const Env& env, const MSSQLRestoreDeps& deps,
                                                 SqlConn& conn, int64_t id,
                                                 const std::string& target) {
  Log& logger = env.log;
  const TimePoint started = env.clock.Now();
  logger.Printf("[restore #{}] DBCC CHECKDB {} ...", id, Quote(target));
  Status st = execWithHeartbeat(env, deps.checkLimit, conn, "Checking the restored database",
                                "DBCC CHECKDB (" + quoteIdent(target) +
                                    ") WITH NO_INFOMSGS, ALL_ERRORMSGS",
                                {});
  const std::string took = FormatDuration(env.clock.Now() - started);
  if (st) {
    logger.Printf("[restore #{}] DBCC CHECKDB found no errors, took {}", id, took);
    return std::nullopt;
  }
  const Error& e = st.error();
  if (e.As<TimeoutDetail>() != nullptr) {
    logger.Printf("[restore #{}] DBCC CHECKDB not finished within {}: the database is not "
                  "checked, the restore's own verdict stands",
                  id, FormatDuration(deps.checkLimit));
    return std::nullopt;
  }
  const auto* d = e.As<SqlServerError>();
  // Damage shows as CHECKDB's own consistency and allocation errors (25xx, 79xx, 89xx, with
  // 8989 summing them up); anything else (no rights, a lost link) means it did not run. So
  // do the numbers in those ranges that say the check never started: no DBCC rights, the
  // database gone, no snapshot and no lock to check it under.
  auto isFinding = [](const SqlMessage& m) {
    for (int64_t notRun : {7983, 2520, 7926, 7928}) {
      if (m.number == notRun) return false;
    }
    return (m.number >= 2500 && m.number < 2600) || (m.number >= 7900 && m.number < 8000) ||
           (m.number >= 8900 && m.number < 9000);
  };
  if (d == nullptr || d->connectionLost ||
      std::none_of(d->all.begin(), d->all.end(), isFinding)) {
    logger.Printf("[restore #{}] DBCC CHECKDB could not run ({}); the restore's own verdict "
                  "stands",
                  id, sqlErrText(e));
    return std::nullopt;
  }
  logger.Printf("[restore #{}] DBCC CHECKDB found errors, took {}", id, took);
  std::string out;
  for (size_t k = 0; k < d->all.size() && k < kCheckdbMessages; ++k) {
    if (!out.empty()) out += "\n";
    out += fmt::format("Msg {}: {}", d->all[k].number, TrimSpace(d->all[k].text));
  }
  return out;
}

}  // namespace

constexpr const char* kIdentityColumns =
    "SELECT database_id, CONVERT(nvarchar(30), create_date, 126) FROM sys.databases";

Result<std::string> mssqlDatabaseIdentity(SqlConn& conn, Duration limit, const std::string& name) {
  auto rows = conn.Query(limit, std::string(kIdentityColumns) + " WHERE name = @p1", {name});
  if (!rows) return rows.error();
  if (rows->empty()) return std::string();
  const SqlRow& row = rows->front();
  if (row.values.size() < 2) return Error("the identity of the database gave no answer");
  return SqlValueText(row.values[0]) + "/" + SqlValueText(row.values[1]);
}

Result<tasks::VerifyDrop> mssqlDropVerifyDatabaseOn(SqlConn& conn, Duration limit,
                                                    const tasks::VerifyDatabase& db) {
  auto now = mssqlDatabaseIdentity(conn, limit, db.database);
  if (!now) return now.error();
  if (now->empty()) return tasks::VerifyDrop::kGone;
  if (db.identity.empty()) return tasks::VerifyDrop::kUnproven;
  if (*now != db.identity) return tasks::VerifyDrop::kNotOurs;
  const size_t slash = db.identity.find('/');
  // The check again in the dropping batch itself, so a database made anew since the query
  // above is still left alone.
  Status st = conn.Exec(limit,
                        "IF EXISTS (" + std::string(kIdentityColumns) +
                            " WHERE name = @p1 AND database_id = @p2 AND CONVERT(nvarchar(30), "
                            "create_date, 126) = @p3) DROP DATABASE " +
                            quoteIdent(db.database),
                        {db.database, db.identity.substr(0, slash), db.identity.substr(slash + 1)});
  if (!st) return st.error();
  return tasks::VerifyDrop::kDropped;
}

Result<tasks::VerifyDrop> mssqlDropVerifyDatabase(SqlClient& client, Duration limit,
                                                  const tasks::VerifyDatabase& db) {
  auto session = MssqlSession::Open(client, limit, connSpecOf(db.server));
  if (!session) return session.error();
  return mssqlDropVerifyDatabaseOn(session->pool(), limit, db);
}

Result<std::vector<mssqlBackupFile>> mssqlFileList(Duration limit, SqlConn& pool,
                                                   const std::string& path) {
  auto rows = pool.Query(limit, "RESTORE FILELISTONLY FROM DISK = @p1", {path});
  if (!rows) return rows.error();
  std::vector<mssqlBackupFile> out;
  for (const auto& row : *rows) {
    mssqlBackupFile f;
    // Columns are looked up by name, which does not depend on their position in the server's
    // result; a column that is absent leaves the field empty.
    if (const auto* v = row.Get("LogicalName")) f.LogicalName = SqlValueText(*v);
    if (const auto* v = row.Get("PhysicalName")) f.PhysicalName = SqlValueText(*v);
    if (const auto* v = row.Get("Type")) f.Type = SqlValueText(*v);
    out.push_back(std::move(f));
  }
  return out;
}

// Chooses a target path for each file in the backup. A file whose logical name the existing target
// already has keeps that path; any other goes to the instance's default data or log folder under a
// name built from the target's. For target "Sales", data files "Main" (.mdf) and "Extra" (.ndf)
// and a log (.ldf) give Sales.mdf, Sales_Extra.ndf and Sales_log.ldf.
Result<MovePlan> mssqlRestoreMoves(Duration limit, SqlConn& pool,
                                   const std::vector<mssqlBackupFile>& files,
                                   const std::string& targetName, bool targetExists) {
  std::map<std::string, std::string> existing;
  if (targetExists) {
    auto rows = pool.Query(limit,
                           "SELECT mf.name, mf.physical_name FROM sys.master_files mf\n"
                           "\t\t\tJOIN sys.databases d ON d.database_id = mf.database_id WHERE "
                           "d.name = @p1",
                           {targetName});
    // A failed lookup is not fatal: the map stays empty and each file gets a default path.
    if (rows) {
      for (const auto& row : *rows) {
        if (row.values.size() < 2) continue;
        // Keys are in lower case, as is the lookup below, so logical names match whatever their
        // case.
        existing[LowerText(SqlValueText(row.values[0]))] = SqlValueText(row.values[1]);
      }
    }
  }
  auto defaults = pool.Query(limit,
                             "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS "
                             "nvarchar(512)),\n"
                             "\t\tCAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(512))",
                             {});
  if (!defaults) return defaults.error();
  if (defaults->empty() || defaults->front().values.size() < 2) {
    return Error("sql: no rows in result set");
  }
  const std::string dataPath = SqlValueText(defaults->front().values[0]);
  const std::string logPath = SqlValueText(defaults->front().values[1]);
  // The separator must suit the server's system, not the agent's: a data path that starts with "/"
  // means a server on Linux.
  const std::string sep = !dataPath.empty() && dataPath[0] == '/' ? "/" : "\\";
  const std::string base = mssqlSafeFileName(targetName);

  MovePlan plan;
  std::set<std::string> taken;
  bool nonLogSeen = false;
  for (const auto& f : files) {
    if (auto it = existing.find(LowerText(f.LogicalName)); it != existing.end()) {
      plan.emplace_back(f.LogicalName, it->second);
      continue;
    }
    std::string ext = extensionOf(f.PhysicalName);
    std::string path;
    if (f.Type == "L") {
      if (ext.empty()) ext = ".ldf";
      path = trimTrailingSeparators(logPath) + sep + base + "_log" + ext;
    } else {
      if (f.Type == "D" && ext.empty()) ext = ".mdf";
      // Only the first file that is not a log can take the bare target name, and only if it is of
      // type "D"; the others add their logical name to stay apart.
      std::string name = !nonLogSeen && f.Type == "D"
                             ? base + ext
                             : base + "_" + mssqlSafeFileName(f.LogicalName) + ext;
      nonLogSeen = true;
      path = trimTrailingSeparators(dataPath) + sep + name;
    }
    // Paths are compared in lower case because Windows treats names that differ only in case as
    // one file. The suffix goes before the extension and builds up: a second log becomes
    // Sales_log_2.ldf, a third Sales_log_2_3.ldf.
    for (int n = 2; taken.count(LowerText(path)) > 0; ++n) {
      if (!ext.empty() && endsWith(path, ext)) path.resize(path.size() - ext.size());
      path += "_" + std::to_string(n) + ext;
    }
    taken.insert(LowerText(path));
    plan.emplace_back(f.LogicalName, path);
  }
  return plan;
}

namespace {

// Downloads the stored copy and unpacks a 7-Zip one; the path of the backup file, or none
// once the failure is reported.
std::optional<std::string> fetchCopy(const Env& env, const std::string& workFolder,
                                     const Config& config, const protocol::RestoreJob& job,
                                     const MSSQLRestoreDeps& deps) {
  const int64_t id = job.RestoreID;
  Log& logger = env.log;
  auto fail = [&](const std::string& m) {
    deps.fail(m);
    return std::nullopt;
  };
  logger.Printf("[restore #{}] downloading from destination...", id);
  std::string backupFile = paths::Join(workFolder, "downloaded");
  if (Status st = deps.copyFrom(job.SourceFilePath, backupFile, env, job.Destination); !st) {
    return fail(fmt::format("failed to download from destination: {}", st.error().Message()));
  }

  if (endsWith(LowerText(job.SourceFilePath), ".7z")) {
    archives::SevenZipUnpacked u = archives::UnpackFirst(
        env, config.SevenZipPath, backupFile, paths::Join(workFolder, "extracted"),
        job.DecryptionPassword, deps.passwordArg, fmt::format("[restore #{}] ", id),
        "Unpacking the copy", deps.toolLimit);
    switch (u.step) {
      case archives::SevenZipUnpacked::Step::kDone:
        backupFile = u.first;
        break;
      case archives::SevenZipUnpacked::Step::kPassword:
        return fail("unpacking failed: " + u.why);
      case archives::SevenZipUnpacked::Step::kFolder:
        return fail("unpacking failed: cannot create the folder for the unpacked copy: " + u.why);
      case archives::SevenZipUnpacked::Step::kRun:
        return fail("unpacking failed: " + archives::sevenZipFailureText(u.outcome, true));
      case archives::SevenZipUnpacked::Step::kEmpty:
        return fail("the archive is empty");
    }
  }
  return backupFile;
}

// Whether the target database is there. A verification's own leftover from a crashed run
// is dropped first, and any other database of that name refused; none once the failure is
// reported.
std::optional<bool> targetExists(MssqlSession& pool, Log& logger, const protocol::RestoreJob& job,
                                 const MSSQLRestoreDeps& deps, Duration limit) {
  const std::string& target = *job.TargetDatabaseName;
  auto fail = [&](const std::string& m) {
    deps.fail(m);
    return std::nullopt;
  };
  bool exists = false;
  auto count = pool->Query(limit, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {target});
  if (count && !count->empty() && !count->front().values.empty()) {
    if (const auto* n = std::get_if<int64_t>(&count->front().values[0])) exists = *n >= 1;
  } else if (job.IsAutoVerify) {
    // A verification restore replaces and then drops its target: without knowing that the
    // name is free it must not go on.
    return fail(count ? mssqlConnectError(Error("the existence check of the target database "
                                                "gave no answer"))
                      : mssqlConnectError(count.error()));
  }
  if (exists && job.IsAutoVerify) {
    // The same order again after a crash: its database, left by the earlier run, goes first.
    for (const tasks::VerifyRecord& rec :
         tasks::LeftoverVerifyRecordsFor(tasks::kVerifyMSSQL, *job.TargetSource, target)) {
      const bool dropped =
          tasks::DropLeftoverVerifyDatabase(logger, rec, [&](const tasks::VerifyDatabase& db) {
            return mssqlDropVerifyDatabaseOn(*pool, deps.settleLimit, db);
          });
      if (dropped) exists = false;
    }
  }
  if (exists && job.IsAutoVerify) {
    return fail(fmt::format("auto-verify target database {} already exists - refusing to touch it",
                            Quote(target)));
  }
  return exists;
}

// RESTORE DATABASE from the handed-off copy, each file moved where the plan says.
std::pair<std::string, SqlParams> restoreStatement(const std::string& quoted,
                                                   const std::string& handoff,
                                                   const MovePlan& plan) {
  std::string statement =
      "RESTORE DATABASE " + quoted + " FROM DISK = @p1 WITH REPLACE, RECOVERY, CHECKSUM";
  SqlParams params = {handoff};
  for (size_t k = 0; k < plan.size(); ++k) {
    statement += fmt::format(", MOVE @p{} TO @p{}", 2 * k + 2, 2 * k + 3);
    params.push_back(plan[k].first);
    params.push_back(plan[k].second);
  }
  return {statement, params};
}

// Runs RESTORE on the dedicated connection (a verification's database on record first),
// ends single-user mode, checks and drops a verification database, and reports.
void restoreAndSettle(const Env& env, const protocol::RestoreJob& job, const MSSQLRestoreDeps& deps,
                      SqlPool& pool, SqlConn& dedicated, const std::string& statement,
                      const SqlParams& params, bool exists, const std::function<Duration()>& left) {
  const int64_t id = job.RestoreID;
  Log& logger = env.log;
  Clock& clock = env.clock;
  const std::string& target = *job.TargetDatabaseName;
  const std::string quoted = quoteIdent(target);
  auto fail = [&](const std::string& m) { deps.fail(m); };
  // A verification database is on record before RESTORE makes it, so that a crash or a
  // stop from here on leaves nothing the next start does not drop.
  std::string record;
  tasks::VerifyDatabase verifyDb{tasks::kVerifyMSSQL, id, target,
                                 static_cast<const protocol::Source&>(*job.TargetSource), ""};
  if (job.IsAutoVerify) {
    auto rec = tasks::RecordVerifyDatabase(verifyDb);
    if (!rec) {
      fail(fmt::format("cannot record the verification database before creating it: {}",
                       rec.error().Message()));
      return;
    }
    record = *rec;
  }
  logger.Printf("[restore #{}] RESTORE DATABASE {} ...", id, target);
  const TimePoint restoreStarted = clock.Now();
  std::mutex identityMu;
  auto noteIdentity = [&](const std::string& identity) {
    std::lock_guard<std::mutex> g(identityMu);
    if (verifyDb.identity == identity) return;
    verifyDb.identity = identity;
    if (Status st = tasks::UpdateVerifyRecord(record, verifyDb); !st) {
      logger.Printf(
          "[restore #{}] WARNING: the identity of test database {} could not be "
          "recorded ({})",
          id, Quote(target), st.error().Message());
    }
  };
  Status restored;
  {
    std::optional<IdentityWatch> watch;
    if (job.IsAutoVerify) watch.emplace(pool, deps, target, noteIdentity);
    restored = execWithHeartbeat(env, left(), dedicated, "Restoring " + target, statement, params);
  }

  // These run even when the overall limit is spent, under a short limit of their own. A
  // dedicated connection that broke (lost link, cancelled RESTORE) takes no more statements:
  // the pool's other connection serves instead.
  auto settle = [&](const std::string& statement) {
    SqlConn& on = dedicated.Broken() ? static_cast<SqlConn&>(pool) : dedicated;
    return on.Exec(deps.settleLimit, statement, {target});
  };
  if (exists) {
    (void)settle("IF DB_ID(@p1) IS NOT NULL ALTER DATABASE " + quoted + " SET MULTI_USER");
  }
  // A verification database goes whatever the outcome: a failed RESTORE can leave a partly
  // restored one behind.
  auto dropVerification = [&] {
    if (!job.IsAutoVerify) return;
    // What the server calls the database RESTORE made, so that should this drop fail, a
    // later run drops this very database and no other that was given the name since.
    if (auto identity = mssqlDatabaseIdentity(pool, deps.settleLimit, target);
        identity && !identity->empty()) {
      noteIdentity(*identity);
    }
    const std::string drop = dropStatement(target);
    Status dropped = settle(drop);
    if (!dropped) {
      logger.Printf(
          "[restore #{}] WARNING: failed to drop test database {} after verification: {} - "
          "trying once more on a fresh connection",
          id, Quote(target), sqlErrText(dropped.error()));
      // On a pool connection: the dedicated one is still held, and one whose link was lost
      // has left the pool.
      dropped = pool.Exec(deps.settleLimit, drop, {target});
      if (!dropped) {
        logger.Printf(
            "[restore #{}] WARNING: failed to drop test database {} after verification: {}", id,
            Quote(target), sqlErrText(dropped.error()));
      }
    }
    // A drop that failed twice stays on record: the next start tries again.
    if (dropped) tasks::ForgetVerifyDatabase(record);
  };
  if (!restored) {
    fail(mssqlRestoreError(restored.error()));
    dropVerification();
    return;
  }
  logger.Printf("[restore #{}] RESTORE took {}", id, FormatDuration(clock.Now() - restoreStarted));
  if (job.IsAutoVerify) {
    std::optional<std::string> corrupt = checkRestoredDatabase(env, deps, dedicated, id, target);
    if (corrupt) {
      fail("the restored database failed its integrity check (DBCC CHECKDB): " + *corrupt);
      dropVerification();
      return;
    }
  }
  dropVerification();
  deps.succeed();
}

}  // namespace

void executeMSSQLRestore(const Env& env, const std::string& workFolder, const Config& config,
                         const protocol::RestoreJob& job, const MSSQLRestoreDeps& deps) {
  const int64_t id = job.RestoreID;
  Log& logger = env.log;
  Clock& clock = env.clock;
  SqlClient& sql = deps.client ? *deps.client : OdbcClient();
  auto fail = [&](const std::string& m) { deps.fail(m); };

  if (!job.TargetSource || !job.TargetDatabaseName || job.TargetDatabaseName->empty()) {
    fail("no target server or database specified for MS SQL restore");
    return;
  }
  const std::string& target = *job.TargetDatabaseName;

  std::optional<std::string> backupFile = fetchCopy(env, workFolder, config, job, deps);
  if (!backupFile) return;

  const TimePoint deadline = clock.Now() + deps.limit;
  auto left = [&] { return remaining(clock, deadline); };
  auto pool = MssqlSession::OpenSupported(sql, left, connSpecOf(*job.TargetSource));
  if (!pool) {
    fail(pool.error().Message());
    return;
  }
  const mssqlServerInfo* info = &pool->info();
  auto dir = mssqlBackupDir(info->InstanceName);
  if (!dir) {
    fail(dir.error().Message());
    return;
  }
  // Held until the copy has left the folder: a starting agent's clean-up leaves it alone.
  auto inUse = lockHandoffShared(*dir);
  if (!inUse) {
    fail(inUse.error().Message());
    return;
  }
  const std::string handoffName = "restore_" + randomHex(8) + ".bak";
  const std::string handoff = dir->PathOf(handoffName);
  Cleanup dropHandoff([&] { (void)dir->Remove(handoffName); });
  if (Status st = moveIntoHandoff(*backupFile, *dir, handoffName); !st) {
    fail(fmt::format("failed to hand the copy to SQL Server: {}", st.error().Message()));
    return;
  }
  if (Status st = handToSQLServer(*dir, handoffName); !st) {
    fail(fmt::format("failed to give SQL Server access to the copy: {}", st.error().Message()));
    return;
  }
  auto files = mssqlFileList(left(), **pool, handoff);
  if (!files) {
    fail(mssqlRestoreError(files.error()));
    return;
  }

  std::optional<bool> found = targetExists(*pool, logger, job, deps, left());
  if (!found) return;
  const bool exists = *found;

  auto plan = mssqlRestoreMoves(left(), **pool, *files, target, exists);
  if (!plan) {
    fail(mssqlRestoreError(plan.error()));
    return;
  }

  auto conn = (*pool)->Dedicated(left());
  if (!conn) {
    fail(mssqlConnectError(conn.error()));
    return;
  }
  SqlConn& dedicated = **conn;
  const std::string quoted = quoteIdent(target);

  if (exists) {
    logger.Printf(
        "[restore #{}] {} exists: closing connections (SINGLE_USER WITH ROLLBACK "
        "IMMEDIATE)",
        id, target);
    if (Status st = dedicated.Exec(
            left(), "ALTER DATABASE " + quoted + " SET SINGLE_USER WITH ROLLBACK IMMEDIATE", {});
        !st) {
      fail(mssqlRestoreError(st.error()));
      return;
    }
  }

  auto [statement, params] = restoreStatement(quoted, handoff, *plan);
  restoreAndSettle(env, job, deps, pool->pool(), dedicated, statement, params, exists, left);
}

}  // namespace cvagent::sqlserver
