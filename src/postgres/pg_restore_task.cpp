#include "postgres/pg_restore_task.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/cleanup.h"
#include "common/cp866.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/stopping.h"
#include "postgres/pgdump.h"
#include "protocol/messages.h"
#include "tasks/extcmd.h"
#include "tasks/verifydb.h"

namespace cvagent::postgres {

using namespace protocol;

namespace {

struct ToolRun {
  std::string output;  // decoded, trimmed, bounded
  std::optional<Error> error;
};

// Runs a tool to its end without heartbeats, both output streams together.
ToolRun runTool(const Env& env, const PgRestoreDeps& deps, const std::string& program,
                const std::string& toolName, const std::vector<std::string>& args,
                std::vector<std::pair<std::string, std::string>> vars = {}) {
  tasks::ExtCmdOptions opts;
  opts.limit = deps.toolLimit;
  opts.env = std::move(vars);
  opts.toolName = toolName;
  tasks::ExtCmdResult r = tasks::runExternalCommandWithHeartbeatInput(
      env.WithClient(nullptr), program, args, std::nullopt, "", opts);
  return ToolRun{std::move(r.output), r.error};
}

std::string failureText(const Error& e) { return e.Message(); }

constexpr const char* kDropActivity = "Dropping test database after verification";

postgres::PsqlResult dropPgDatabase(const std::string& psqlPath, const postgres::PgServer& server,
                                    const std::string& db, const Env& env) {
  return postgres::runPsqlQuery(psqlPath, server,
                                "DROP DATABASE IF EXISTS " + postgres::pgIdentifier(db),
                                kDropActivity, env);
}

// What the server calls the database now: its oid, empty when there is none of that name.
Result<std::string> pgDatabaseOid(const std::string& psqlPath, const postgres::PgServer& server,
                                  const std::string& db, const Env& env) {
  postgres::PsqlResult r = postgres::runPsqlQuery(
      psqlPath, server,
      "SELECT oid FROM pg_database WHERE datname = " + postgres::pgStringLiteral(db), kDropActivity,
      env);
  if (!r.ok()) return Error(TrimSpace(r.err));
  return TrimSpace(r.out);
}

// How many lines of a check's findings go into the report.
constexpr size_t kFindingLines = 5;

std::string firstLines(const std::string& text, size_t n) {
  std::string out;
  size_t start = 0, taken = 0;
  while (start < text.size() && taken < n) {
    size_t nl = text.find('\n', start);
    std::string line = TrimSpace(std::string_view(text).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    if (!out.empty()) out += "\n";
    out += line;
    ++taken;
  }
  return out;
}

Duration leftUntil(const Env& env, TimePoint deadline) {
  const Duration left = deadline - env.clock.Now();
  return left > Duration::zero() ? left : Duration::zero();
}

constexpr const char* kCheckActivity = "Checking the restored database";

// Each table's exact row count, one query; "count,schema.table" per line. Materialized views
// are left out: one never refreshed would fail the whole query.
constexpr const char* kRowCountsSQL =
    "SELECT (xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', "
    "n.nspname, c.relname), false, true, '')))[1]::text, format('%I.%I', n.nspname, c.relname) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', "
    "'p') AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT "
    "LIKE 'pg_toast%' ORDER BY 2";

void logRowCounts(const Env& env, int64_t id, const std::string& psqlPath, postgres::PgServer in,
                  TimePoint deadline) {
  in.limit = leftUntil(env, deadline);
  if (in.limit <= Duration::zero()) {
    env.log.Printf("[restore #{}] row counts not taken: the check's time is up", id);
    return;
  }
  postgres::PsqlResult r = postgres::runPsqlQuery(psqlPath, in, kRowCountsSQL, kCheckActivity, env);
  if (!r.ok()) {
    env.log.Printf("[restore #{}] row counts could not be taken: {}", id,
                   firstLines(r.err, kFindingLines));
    return;
  }
  size_t tables = 0;
  for (size_t start = 0; start < r.out.size();) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = TrimSpace(std::string_view(r.out).substr(start, nl - start));
    start = nl + 1;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    env.log.Printf("[restore #{}] table {}: {} rows", id, line.substr(comma + 1),
                   line.substr(0, comma));
    ++tables;
  }
  env.log.Printf("[restore #{}] {} tables counted", id, tables);
}

}  // namespace

// Drops a recorded verification database only when it is still the one the agent made.
Result<tasks::VerifyDrop> dropPgVerification(const std::string& psqlPath,
                                             const postgres::PgServer& server,
                                             const tasks::VerifyDatabase& v, const Env& env) {
  auto oid = pgDatabaseOid(psqlPath, server, v.database, env);
  if (!oid) return oid.error();
  if (oid->empty()) return tasks::VerifyDrop::kGone;
  if (v.identity.empty()) return tasks::VerifyDrop::kUnproven;
  if (*oid != v.identity) return tasks::VerifyDrop::kNotOurs;
  postgres::PsqlResult dropped = dropPgDatabase(psqlPath, server, v.database, env);
  if (!dropped.ok()) return Error(TrimSpace(dropped.err));
  return tasks::VerifyDrop::kDropped;
}

PgCheckVerdict checkRestoredPgDatabase(const Env& env, const Config& config, int64_t id,
                                       const postgres::PgServer& server, const std::string& db) {
  Log& logger = env.log;
  const TimePoint started = env.clock.Now();
  const Duration limit = std::chrono::minutes(config.VerifyCheckTimeoutMin);
  const TimePoint deadline = started + limit;
  auto took = [&] { return FormatDuration(env.clock.Now() - started); };
  auto notChecked = [&](const std::string& why) {
    logger.Printf(
        "[restore #{}] the integrity check could not run ({}); the restore's own "
        "verdict stands",
        id, why);
    return PgCheckVerdict{PgCheck::kNotChecked, why};
  };
  postgres::PgServer in = server;
  in.database = db;
  in.limit = limit;

  logger.Printf("[restore #{}] checking the restored database {} with pg_amcheck...", id,
                Quote(db));
  postgres::PsqlResult ext = postgres::runPsqlQuery(
      config.PsqlPath, in, "CREATE EXTENSION IF NOT EXISTS amcheck", kCheckActivity, env);
  if (!ext.ok()) {
    PgCheckVerdict v = notChecked(
        ext.timedOut
            ? "not checked: the time limit of " + FormatDuration(limit) + " ran out"
            : "the amcheck extension could not be created: " + firstLines(ext.err, kFindingLines));
    logRowCounts(env, id, config.PsqlPath, in, deadline);
    return v;
  }

  ProcessSpec spec;
  spec.program = config.PgAmcheckPath;
  // "--" so that a database name starting with a dash is never read as an option.
  spec.args = {"-h",
               server.host,
               "-p",
               std::to_string(server.port),
               "-U",
               server.login,
               "--no-password",
               "--heapallindexed",
               "--",
               db};
  spec.env = {{"PGPASSWORD", server.password},
              {"PGCONNECT_TIMEOUT", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                       postgres::kPsqlConnectTimeout)
                                                       .count())}};
  spec.output = OutputMode::kSeparate;
  spec.timeout = leftUntil(env, deadline);
  ProcessResult r = protocol::RunToolWithHeartbeat(env, spec, kCheckActivity);
  PgCheckVerdict verdict;
  const std::string found =
      firstLines(DecodeCP866(r.out) + "\n" + DecodeCP866(r.err), kFindingLines);
  if (!r.started) {
    verdict = notChecked("pg_amcheck did not start: " +
                         (r.error ? r.error->Message() : std::string("unknown error")));
  } else if (r.timedOut) {
    logger.Printf(
        "[restore #{}] integrity check not finished within {}: the database is not "
        "checked, the restore's own verdict stands",
        id, FormatDuration(limit));
    verdict = {PgCheck::kNotChecked, "time limit"};
  } else if (r.exitCode == 0) {
    logger.Printf("[restore #{}] pg_amcheck found no corruption (heap and B-tree indexes), took {}",
                  id, took());
    verdict = {PgCheck::kClean, ""};
  } else if (r.exitCode == 2) {
    // Exit status 2: the checks ran and found corruption.
    logger.Printf("[restore #{}] pg_amcheck found corruption, took {}", id, took());
    verdict = {PgCheck::kCorrupt, found.empty() ? "no details given" : found};
  } else {
    verdict = notChecked(fmt::format("pg_amcheck ended with exit status {}: {}", r.exitCode,
                                     found.empty() ? "no output" : found));
  }
  logRowCounts(env, id, config.PsqlPath, in, deadline);
  logger.Printf("[restore #{}] integrity check and row counts took {}", id, took());
  return verdict;
}

namespace {

// Why the order cannot be restored as it stands, or none.
std::optional<std::string> pgOrderRefusal(const RestoreJob& job) {
  if (!job.TargetSource) {
    return "no target server specified for postgres restore";
  }
  if (!job.TargetDatabaseName || job.TargetDatabaseName->empty()) {
    return "no target database name specified";
  }
  const std::string& db = *job.TargetDatabaseName;
  if (postgres::unsafeDatabaseName(db)) {
    return fmt::format("refusing target database name {}: it would be read as a connection string",
                       Quote(db));
  }
  // PostgreSQL cuts longer names without a word, so the restore (with --clean) would land
  // in whatever database has the shortened name.
  if (db.size() > kMaxPgNameBytes) {
    return fmt::format(
        "refusing target database name {}: it is {} bytes long, and PostgreSQL keeps only the "
        "first {} bytes of a name",
        Quote(db), db.size(), kMaxPgNameBytes);
  }
  return std::nullopt;
}

// Downloads the dump and decrypts an encrypted one; the path pg_restore reads, or none once
// the failure is reported.
std::optional<std::string> fetchDump(const Env& env, const std::string& staging,
                                     const Config& config, const RestoreJob& job,
                                     const PgRestoreDeps& deps) {
  Log& logger = env.log;
  const int64_t id = job.RestoreID;
  auto fail = [&](const std::string& message) { deps.fail(message); };
  logger.Printf("[restore #{}] downloading from destination...", id);
  std::string restorePath = paths::Join(staging, "downloaded");
  Status got = job.SourceIsDirectory
                   ? deps.copyDirContentsFrom(job.SourceFilePath, restorePath, env, job.Destination)
                   : deps.copyFrom(job.SourceFilePath, restorePath, env, job.Destination);
  if (!got) {
    fail(fmt::format("failed to download from destination: {}", failureText(got.error())));
    return std::nullopt;
  }

  if (job.DecryptionPassword && !job.DecryptionPassword->empty()) {
    logger.Printf("[restore #{}] decrypting dump...", id);
    archives::SevenZipUnpacked u = archives::UnpackFirst(
        env.WithClient(nullptr), config.SevenZipPath, restorePath,
        paths::Join(staging, "extracted"), job.DecryptionPassword, deps.passwordArg,
        fmt::format("[restore #{}] ", id), "", deps.toolLimit);
    switch (u.step) {
      case archives::SevenZipUnpacked::Step::kDone:
        restorePath = u.first;
        break;
      case archives::SevenZipUnpacked::Step::kFolder:
        fail(fmt::format("failed to create extraction directory: {}", u.why));
        return std::nullopt;
      case archives::SevenZipUnpacked::Step::kPassword:
        fail("decryption failed: " + u.why);
        return std::nullopt;
      case archives::SevenZipUnpacked::Step::kRun:
        fail("decryption failed: " + archives::sevenZipFailureText(u.outcome, true));
        return std::nullopt;
      case archives::SevenZipUnpacked::Step::kEmpty:
        fail("decrypted archive is empty or unreadable");
        return std::nullopt;
    }
  }
  return restorePath;
}

// What preparing the target database did.
struct PgTarget {
  bool created = false;  // this restore made it
  std::string record;    // the verification record of a database made for a verification
};

// Makes the target database when it is missing (a verification's on record first) and drops a
// verification's leftover of a crashed run; none once the failure is reported.
std::optional<PgTarget> prepareTarget(const Env& env, const Config& config, const RestoreJob& job,
                                      const postgres::PgServer& server, const PgRestoreDeps& deps) {
  Log& logger = env.log;
  const int64_t id = job.RestoreID;
  auto fail = [&](const std::string& message) { deps.fail(message); };
  const std::string& db = *job.TargetDatabaseName;
  const RestoreTargetSource& src = *job.TargetSource;
  postgres::PsqlResult exists = postgres::runPsqlQuery(
      config.PsqlPath, server, postgres::pgDatabaseExistsSQL(db), "Checking target database", env);
  if (!exists.ok()) {
    fail(fmt::format("failed to check target database: {}", TrimSpace(exists.err)));
    return std::nullopt;
  }
  PgTarget made;
  bool present = !TrimSpace(exists.out).empty();
  if (present && job.IsAutoVerify) {
    // The same order again after a crash: its database, left by the earlier run, goes first.
    for (const tasks::VerifyRecord& rec :
         tasks::LeftoverVerifyRecordsFor(tasks::kVerifyPostgres, src, db)) {
      if (tasks::DropLeftoverVerifyDatabase(logger, rec, [&](const tasks::VerifyDatabase& v) {
            return dropPgVerification(config.PsqlPath, server, v, env);
          })) {
        present = false;
      }
    }
  }
  std::string& record = made.record;
  tasks::VerifyDatabase verifyDb{tasks::kVerifyPostgres, id, db, src, ""};
  if (present) {
    if (job.IsAutoVerify) {
      fail(
          fmt::format("auto-verify target database {} already exists - refusing to touch it, "
                      "this should never happen with a randomly generated name",
                      Quote(db)));
      return std::nullopt;
    }
    logger.Printf(
        "[restore #{}] target database {} already exists, restoring into it (--clean "
        "--if-exists will drop existing objects first)",
        id, Quote(db));
  } else {
    logger.Printf("[restore #{}] target database {} does not exist yet, creating...", id,
                  Quote(db));
    // On record before it exists, so that a crash or a stop from here on leaves nothing the
    // next start does not drop.
    if (job.IsAutoVerify) {
      auto rec = tasks::RecordVerifyDatabase(verifyDb);
      if (!rec) {
        fail(fmt::format("cannot record the verification database before creating it: {}",
                         failureText(rec.error())));
        return std::nullopt;
      }
      record = *rec;
    }
    postgres::PsqlResult create = postgres::runPsqlQuery(
        config.PsqlPath, server, "CREATE DATABASE " + postgres::pgIdentifier(db),
        "Creating target database", env);
    if (!create.ok()) {
      // Exit status 1 is the server's refusal: nothing of ours to drop, and the name may even
      // be somebody else's now. A psql that was killed, timed out or lost its link (status
      // 2) may have left the database made: the record stays for the next start.
      const bool refused = create.exitCode == 1 && !AgentStopping();
      if (!record.empty()) {
        if (refused) {
          tasks::ForgetVerifyDatabase(record);
        } else {
          logger.Printf(
              "[restore #{}] whether CREATE DATABASE {} took effect is unknown: its record is "
              "kept for the next start",
              id, Quote(db));
        }
      }
      fail(fmt::format("failed to create target database: {}", TrimSpace(create.err)));
      return std::nullopt;
    }
    made.created = true;
    if (!record.empty()) {
      // What the server calls it, so that a later run drops this very database and no other
      // that was given the name since.
      auto oid = pgDatabaseOid(config.PsqlPath, server, db, env);
      Status kept = oid ? OkStatus() : Status(oid.error());
      if (oid && !oid->empty()) {
        verifyDb.identity = *oid;
        kept = tasks::UpdateVerifyRecord(record, verifyDb);
      } else if (oid) {
        kept = Error("it is not listed");
      }
      if (!kept) {
        logger.Printf(
            "[restore #{}] WARNING: the identity of test database {} could not be recorded ({}); "
            "should the agent stop before dropping it, it is left in place",
            id, Quote(db), kept.error().Message());
      }
    }
  }
  return made;
}

}  // namespace

void executePostgresRestore(const Env& env, const std::string& staging, const Config& config,
                            const RestoreJob& job, const PgRestoreDeps& deps) {
  Log& logger = env.log;
  const int64_t id = job.RestoreID;
  auto fail = [&](const std::string& message) { deps.fail(message); };
  if (std::optional<std::string> why = pgOrderRefusal(job)) {
    fail(*why);
    return;
  }
  const std::string& db = *job.TargetDatabaseName;
  const RestoreTargetSource& src = *job.TargetSource;
  const postgres::PgServer server = postgres::pgServerOf(src);

  std::optional<std::string> restorePath = fetchDump(env, staging, config, job, deps);
  if (!restorePath) return;

  std::optional<PgTarget> made = prepareTarget(env, config, job, server, deps);
  if (!made) return;
  const bool created = made->created;
  const std::string record = made->record;

  // Only a database this restore created for a verification is dropped again, whatever
  // pg_restore did.
  Cleanup dropGuard([&, due = created && job.IsAutoVerify] {
    if (!due) return;
    logger.Printf("[restore #{}] auto-verify cleanup: dropping test database {}...", id, Quote(db));
    postgres::PsqlResult dropped = dropPgDatabase(config.PsqlPath, server, db, env);
    if (!dropped.ok()) {
      // The record stays: the next start tries again.
      logger.Printf(
          "[restore #{}] WARNING: failed to drop test database {} after "
          "verification: {}",
          id, Quote(db), TrimSpace(dropped.err));
    } else {
      tasks::ForgetVerifyDatabase(record);
    }
  });

  logger.Printf("[restore #{}] running pg_restore into {}@{}:{}...", id, db, src.Host, src.Port);
  const TimePoint restoreStarted = env.clock.Now();
  std::vector<std::string> args = {"-h",         src.Host,  "-p",          std::to_string(src.Port),
                                   "-U",         src.Login, "-d",          db,
                                   "--no-owner", "--clean", "--if-exists", *restorePath};
  ToolRun r =
      runTool(env, deps, config.PgRestorePath, "pg_restore", args, {{"PGPASSWORD", src.Password}});
  if (r.error) {
    fail(fmt::format("pg_restore failed: {} ({})", r.output, failureText(*r.error)));
    return;
  }
  logger.Printf("[restore #{}] pg_restore took {}", id,
                FormatDuration(env.clock.Now() - restoreStarted));
  // A verification proves more than that pg_restore ended well: the database it made is read
  // back before it is dropped.
  if (created && job.IsAutoVerify) {
    PgCheckVerdict check = checkRestoredPgDatabase(env, config, id, server, db);
    if (check.verdict == PgCheck::kCorrupt) {
      fail("the restored database failed its integrity check (pg_amcheck): " + check.text);
      return;
    }
  }
  deps.succeed();
}

}  // namespace cvagent::postgres
