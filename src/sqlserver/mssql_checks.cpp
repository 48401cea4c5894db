/*
 * Checks a SQL Server instance in two ways: as a backup source, listing its databases with their
 * sizes, and as a restore target, looking for one database by name. Both open a session that
 * closes itself on return and draw every step's time from one deadline on the environment's clock.
 * The source check returns its report to the caller, while the target check posts its own on each
 * way out.
 */
#include "sqlserver/mssql_checks.h"

#include "sqlserver/mssql.h"

namespace cvagent::sqlserver {

using namespace protocol;

namespace {

SqlClient& clientOf(const CheckOptions& o) { return o.client ? *o.client : OdbcClient(); }

}  // namespace

// Lists online databases by name, leaving out tempdb (id 2) and snapshots, which have a source
// database. File sizes are stored in 8 KB pages, so 128 pages come out as 1048576 bytes; the cast
// to bigint keeps the sum from overflowing int.
Result<std::vector<SourceServerDatabaseInfo>> mssqlListDatabases(Duration limit, SqlConn& pool) {
  auto rows = pool.Query(
      limit,
      "SELECT d.name, (SELECT SUM(CAST(mf.size AS bigint)) * 8192 FROM sys.master_files mf\n"
      "\t\tWHERE mf.database_id = d.database_id) FROM sys.databases d\n"
      "\t\tWHERE d.database_id <> 2 AND d.state = 0 AND d.source_database_id IS NULL ORDER BY "
      "d.name",
      {});
  if (!rows) return rows.error();
  std::vector<SourceServerDatabaseInfo> out;
  for (const auto& row : *rows) {
    if (row.values.size() < 2) return Error("sql: the database list has fewer columns than expected");
    SourceServerDatabaseInfo info;
    info.Name = SqlValueText(row.values[0]);
    // A value that is neither an integer nor text leaves SizeBytes at its default.
    if (const auto* n = std::get_if<int64_t>(&row.values[1])) {
      info.SizeBytes = *n;
    } else if (const auto* s = std::get_if<std::string>(&row.values[1])) {
      // Some drivers hand big numbers over as text.
      try {
        size_t used = 0;
        int64_t v = std::stoll(*s, &used);
        // stoll stops at the first non-digit: "12x" gives 12 with used 1 of 3... so a partial read
        // is turned into the same error as an out-of-range number.
        if (used != s->size()) throw std::invalid_argument("size");
        info.SizeBytes = v;
      } catch (const std::exception&) {
        return Error("sql: cannot read the size of database " + info.Name);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

SourceServerReport InvokeMSSQLServerCheck(const Env& env, int64_t serverID, const Source& server,
                                          const CheckOptions& options) {
  Clock& clock = env.clock;
  const TimePoint deadline = clock.Now() + options.limit;
  SourceServerReport report;
  report.ServerID = serverID;
  auto fail = [&](std::string text) {
    report.OK = false;
    report.Error = std::move(text);
    return report;
  };
  // The time left is asked for anew before each step: if opening takes 20 s of 10 minutes, the
  // list gets 9 min 40 s.
  auto pool = MssqlSession::OpenSupported(
      clientOf(options), [&] { return remaining(clock, deadline); }, connSpecOf(server));
  if (!pool) return fail(pool.error().Message());
  auto dbs = mssqlListDatabases(remaining(clock, deadline), pool->pool());
  // OpenSupported's error is already report text, but the list's is raw and is classified here.
  if (!dbs) return fail(mssqlConnectError(dbs.error()));
  report.OK = true;
  report.PgVersion = pool->info().Display;
  report.Databases = std::move(dbs.value());
  return report;
}

void InvokeMSSQLTargetCheck(const Env& env, int64_t checkID, const Source& server,
                            const std::optional<std::string>& targetDatabaseName,
                            const CheckOptions& options) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  Clock& clock = env.clock;
  const TimePoint deadline = clock.Now() + options.limit;
  RestoreTargetCheckReport report;
  report.CheckID = checkID;
  auto pool = MssqlSession::Open(clientOf(options), remaining(clock, deadline), connSpecOf(server));
  if (!pool) {
    const std::string text = mssqlConnectError(pool.error());
    logger.Printf("[target check #{}] FAILED: {}", checkID, text);
    report.OK = false;
    report.Error = text;
    (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
    return;
  }
  // A server whose facts cannot be read is still checked for the database.
  auto info = mssqlServerProps(remaining(clock, deadline), pool->pool());
  // Open does not check the version, so it is refused here.
  if (info && info->Major < kOldestMajor) {
    report.OK = false;
    report.Error = mssqlVersionError(*info);
    (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
    return;
  }
  if (targetDatabaseName && !targetDatabaseName->empty()) {
    auto rows = (*pool)->Query(remaining(clock, deadline),
                               "SELECT COUNT(*) FROM sys.databases WHERE name = @p1",
                               {*targetDatabaseName});
    if (rows && !rows->empty() && !rows->front().values.empty()) {
      // Only an integer answer sets DbExists; a failed query leaves its default and the check
      // still reports OK.
      if (const auto* n = std::get_if<int64_t>(&rows->front().values[0])) report.DbExists = *n > 0;
    }
  }
  logger.Printf("[target check #{}] OK", checkID);
  report.OK = true;
  (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
}

}  // namespace cvagent::sqlserver
