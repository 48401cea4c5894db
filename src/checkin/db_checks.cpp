/*
 * Runs the source server and restore target checks that a check-in orders, choosing the SQL Server
 * or the PostgreSQL worker by the order's DBType. The two kinds differ in who posts the result: a
 * server check worker returns its report and runServerCheck posts it, while a target check worker
 * returns nothing, so runTargetCheck posts only when there is no SQL Server worker to call.
 * RealDatabaseWorkers builds the workers, and InstallDatabaseChecks binds them to the entries that
 * the check-in cycle starts in the background.
 */
#include "checkin/db_checks.h"

#include <memory>

#include "postgres/sourcecheck.h"
#include "sqlserver/mssql_checks.h"

namespace cvagent::checkin {

using namespace protocol;

std::string mssqlCheckUnavailableText() {
  return "this agent build cannot check SQL Server yet; update the agent to a version that "
         "supports SQL Server";
}

// The workers keep a reference to `config`, so it must outlive them and every check or restore
// they start; `env` is copied into each.
DatabaseWorkers RealDatabaseWorkers(const Config& config, const Env& env,
                                    restore::RestoreDeps restoreDeps) {
  DatabaseWorkers w;
  // The check pools post one heartbeat for all running checks of a kind, so the queries
  // post none of their own.
  w.pgServerCheck = [&config, env](const ServerCheck& o) {
    return postgres::InvokeSourceServerCheck(config.PsqlPath, env.WithClient(nullptr), o.ServerID,
                                             o);
  };
  w.pgTargetCheck = [&config, env](const RestoreTargetCheck& o) {
    postgres::InvokeRestoreTargetCheck(config.PsqlPath, env, o.CheckID, o, o.TargetDatabaseName,
                                       postgres::QueryHeartbeats::kNone);
  };
  w.mssqlServerCheck = [env](const ServerCheck& o) {
    return sqlserver::InvokeMSSQLServerCheck(env, o.ServerID, o);
  };
  w.mssqlTargetCheck = [env](const RestoreTargetCheck& o) {
    sqlserver::InvokeMSSQLTargetCheck(env, o.CheckID, o, o.TargetDatabaseName);
  };
  // Must come before the move below: MSSQLRestore is built from the dependencies while they are
  // still whole, and a caller's own `mssql` is kept.
  if (!restoreDeps.mssql) restoreDeps.mssql = restore::MSSQLRestore(restoreDeps);
  w.restore = [&config, env, deps = std::move(restoreDeps)](const RestoreJob& job) {
    restore::ExecuteRestore(env, config, job, deps);
  };
  return w;
}

void runServerCheck(const ServerCheck& order, const Env& env, const DatabaseWorkers& workers) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  logger.Printf("Checking source server: {}:{}", order.Host, order.Port);
  SourceServerReport report;
  // Only the exact text "mssql" selects SQL Server; any other DBType, an empty one included, goes
  // to the PostgreSQL worker, which must therefore be set.
  if (order.DBType == "mssql") {
    if (workers.mssqlServerCheck) {
      report = workers.mssqlServerCheck(order);
    } else {
      report.ServerID = order.ServerID;
      report.OK = false;
      report.Error = mssqlCheckUnavailableText();
    }
  } else {
    report = workers.pgServerCheck(order);
  }
  // A failed post is only logged, and the check's own outcome is still logged after it.
  if (Status st = client.postRaw(kSourceServerReportPath, ToJson(report).dump()); !st) {
    logger.Printf("  failed to send source server report: {}", st.error().Message());
  }
  if (report.OK) {
    logger.Printf("  -> OK, {} database(s)", report.Databases.size());
  } else {
    logger.Printf("  -> FAILED: {}", report.Error.value_or(""));
  }
}

void runTargetCheck(const RestoreTargetCheck& order, const Env& env,
                    const DatabaseWorkers& workers) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  if (order.DBType != "mssql") {
    workers.pgTargetCheck(order);
    return;
  }
  if (workers.mssqlTargetCheck) {
    workers.mssqlTargetCheck(order);
    return;
  }
  const std::string text = mssqlCheckUnavailableText();
  logger.Printf("[target check #{}] FAILED: {}", order.CheckID, text);
  RestoreTargetCheckReport report;
  report.CheckID = order.CheckID;
  report.OK = false;
  report.Error = text;
  (void)client.postRaw(kRestoreTargetCheckReportPath, ToJson(report).dump());
}

void InstallDatabaseChecks(CheckWorkers& workers, const Env& env, DatabaseWorkers db) {
  // One shared set serves both closures, so copying the std::function entries for each background
  // check does not copy the workers.
  auto shared = std::make_shared<DatabaseWorkers>(std::move(db));
  workers.serverCheck = [env, shared](const ServerCheck& o) { runServerCheck(o, env, *shared); };
  workers.targetCheck = [env, shared](const RestoreTargetCheck& o) {
    runTargetCheck(o, env, *shared);
  };
  // May be empty; startRestore tests for that and logs the restore as not started.
  workers.restore = shared->restore;
}

}  // namespace cvagent::checkin
