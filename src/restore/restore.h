#pragma once
// Restore orders from the server: each gets a private staging folder, is handed to the
// restore of its kind (file archive, PostgreSQL dump, SQL Server copy) and ends with exactly
// one RestoreReport.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archives/sevenzip_password.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::restore {

inline constexpr Duration kRestoreToolLimit = std::chrono::hours(48);
inline constexpr const char* kDownloadedArchiveName = "downloaded.archive";

// A restore of one kind: environment, staging folder, configuration, order. It sends its
// own report through the environment's client.
using RestoreKindFn =
    std::function<void(const Env&, const std::string&, const Config&, const protocol::RestoreJob&)>;

// What restores run through; tests replace parts of it.
struct RestoreDeps {
  std::function<Status(const std::string& subPath, const std::string& localFile, const Env&,
                       const protocol::Destination&)>
      copyFrom;
  std::function<Status(const std::string& subPath, const std::string& localFolder, const Env&,
                       const protocol::Destination&)>
      copyDirContentsFrom;
  std::function<Result<std::string>()> stagingRoot;
  // The password part of one 7-Zip read.
  std::function<Result<archives::SevenZipPassword>(const std::string& sevenZipPath,
                                                   const std::string& password)>
      passwordArg;
  // SQL Server copies; empty until this build can restore them.
  RestoreKindFn mssql;
  std::optional<Duration> toolLimit;  // tests only: replaces the 48-hour limit
};

// The real downloads, staging folders and 7-Zip password passing.
RestoreDeps DefaultRestoreDeps();

// The SQL Server restore, running through the downloads and 7-Zip password passing of
// `deps`.
RestoreKindFn MSSQLRestore(RestoreDeps deps);

// The text a SQL Server restore order gets when no SQL Server restore is installed.
std::string mssqlRestoreUnavailableText();

// The environment's client receives the report and must be set.
void ExecuteRestore(const Env& env, const Config& config, const protocol::RestoreJob& job,
                    const RestoreDeps& deps);

void executeFilesRestore(const Env& env, const std::string& staging, const Config& config,
                         const protocol::RestoreJob& job, const RestoreDeps& deps);
void executePostgresRestore(const Env& env, const std::string& staging, const Config& config,
                            const protocol::RestoreJob& job, const RestoreDeps& deps);

// Logs "[restore #N] FAILED: message" and delivers the failed report (retried or queued).
void reportRestoreFailure(const Env& env, int64_t restoreID, const std::string& message);
// Logs "[restore #N] completed successfully" and delivers the success report.
void reportRestoreSuccess(const Env& env, int64_t restoreID);

// Drops every verification database an earlier run recorded and did not drop (a crash or a
// stop during a verification restore), when the server still knows it as the database that
// run made. A record whose drop fails stays for the next start. `sql` null: the real SQL
// Server client.
void DropLeftoverVerificationDatabases(const Env& env, const Config& config,
                                       sqlserver::SqlClient* sql = nullptr);
// At start-up: removes records cut short by a crash, then runs the drops above beside the
// agent loop, so a server that does not answer never holds the first check-in.
void StartLeftoverVerificationCleanup(const Env& env, const Config& config);

// "db@host:port" for a PostgreSQL order, else the target path, else "unknown target".
std::string restoreTargetDescription(const protocol::RestoreJob& job);

}  // namespace cvagent::restore
