#pragma once
// The database checks the server orders (source server, restore target) and the restore
// orders, wired to their workers by database type.

#include <functional>
#include <optional>
#include <string>

#include "checkin/cycle.h"
#include "common/config.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/types.h"
#include "restore/restore.h"

namespace cvagent::checkin {

// The workers behind the checks; tests replace them. An empty SQL Server worker answers the
// order with a plain text saying that SQL Server cannot be checked.
struct DatabaseWorkers {
  std::function<protocol::SourceServerReport(const protocol::ServerCheck&)> pgServerCheck;
  std::function<protocol::SourceServerReport(const protocol::ServerCheck&)> mssqlServerCheck;
  std::function<void(const protocol::RestoreTargetCheck&)> pgTargetCheck;
  std::function<void(const protocol::RestoreTargetCheck&)> mssqlTargetCheck;
  std::function<void(const protocol::RestoreJob&)> restore;
};

// The PostgreSQL checks with psql, the SQL Server checks over ODBC, and restores with
// `restoreDeps` (SQL Server restores included unless `restoreDeps.mssql` is already set),
// all running through `env`, whose client receives their reports.
DatabaseWorkers RealDatabaseWorkers(const Config& config, const Env& env,
                                    restore::RestoreDeps restoreDeps);

std::string mssqlCheckUnavailableText();

// Each reports through the environment's client, which must be set.
void runServerCheck(const protocol::ServerCheck& order, const Env& env,
                    const DatabaseWorkers& workers);
void runTargetCheck(const protocol::RestoreTargetCheck& order, const Env& env,
                    const DatabaseWorkers& workers);

// Fills the server-check, target-check and restore entries of `workers`.
void InstallDatabaseChecks(CheckWorkers& workers, const Env& env, DatabaseWorkers db);

}  // namespace cvagent::checkin
