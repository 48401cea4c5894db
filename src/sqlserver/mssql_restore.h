#pragma once
// Restoring a stored SQL Server copy into a database on a target server: download, unpack,
// hand the file to SQL Server, plan where each database file goes, RESTORE with heartbeats.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archives/sevenzip_password.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/process.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "sqlserver/sqlclient.h"
#include "tasks/verifydb.h"

namespace cvagent::sqlserver {

inline constexpr Duration kRestoreLimit = std::chrono::hours(48);
// MULTI_USER after a restore and DROP after a verification: a dead connection must not
// hold the restore slot for ever.
inline constexpr Duration kSettleLimit = std::chrono::seconds(60);

struct mssqlBackupFile {
  std::string LogicalName;
  std::string PhysicalName;
  std::string Type;
};

// (logical name, target physical path), in the backup's order.
using MovePlan = std::vector<std::pair<std::string, std::string>>;

// What the restore runs through; the restore dispatch fills it.
struct MSSQLRestoreDeps {
  std::function<Status(const std::string& subPath, const std::string& localFile, const Env&,
                       const protocol::Destination&)>
      copyFrom;
  // 7-Zip password arguments and standard input for reading an archive.
  std::function<Result<archives::SevenZipPassword>(const std::string& sevenZipPath,
                                                   const std::string& password)>
      passwordArg;
  std::function<void(const std::string& message)> fail;
  std::function<void()> succeed;
  SqlClient* client = nullptr;  // OdbcClient() when null
  Duration limit = kRestoreLimit;
  Duration toolLimit = kRestoreLimit;
  Duration settleLimit = kSettleLimit;
  // How long DBCC CHECKDB on a verification database may run; past it the copy counts as
  // not checked.
  Duration checkLimit = std::chrono::hours(2);
  // How often a verification restore looks for the database its RESTORE is making.
  Duration identityPoll = std::chrono::seconds(5);
};

// The environment's client (may be null) only carries heartbeats: the result goes to
// `deps.fail` or `deps.succeed`.
void executeMSSQLRestore(const Env& env, const std::string& workFolder, const Config& config,
                         const protocol::RestoreJob& job, const MSSQLRestoreDeps& deps);

Result<std::vector<mssqlBackupFile>> mssqlFileList(Duration limit, SqlConn& pool,
                                                   const std::string& path);

Result<MovePlan> mssqlRestoreMoves(Duration limit, SqlConn& pool,
                                   const std::vector<mssqlBackupFile>& files,
                                   const std::string& targetName, bool targetExists);

// Drops a recorded verification database over a connection of its own (at start-up), only
// when the server still knows it by the recorded database_id and create_date.
Result<tasks::VerifyDrop> mssqlDropVerifyDatabase(SqlClient& client, Duration limit,
                                                  const tasks::VerifyDatabase& db);
// The same on a connection at hand.
Result<tasks::VerifyDrop> mssqlDropVerifyDatabaseOn(SqlConn& conn, Duration limit,
                                                    const tasks::VerifyDatabase& db);
// What the server calls the database now ("<database_id>/<create_date>"); empty when there
// is none of that name.
Result<std::string> mssqlDatabaseIdentity(SqlConn& conn, Duration limit, const std::string& name);

}  // namespace cvagent::sqlserver
