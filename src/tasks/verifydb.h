#pragma once
// Verification databases (the throw-away targets of automatic verification restores) are
// recorded on disk before they are created and forgotten once they have been dropped, so
// that one left behind by a crash or a stop is dropped at the next start. Each database has
// a file of its own in the private folder cvverify next to the temporary-files folder; the
// password needed to drop it is sealed for this machine, never kept in the clear.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "protocol/types.h"

namespace cvagent::tasks {

inline constexpr const char* kVerifyPostgres = "postgres";
inline constexpr const char* kVerifyMSSQL = "mssql";

struct VerifyDatabase {
  std::string kind;  // kVerifyPostgres or kVerifyMSSQL
  int64_t restoreID = 0;
  std::string database;
  protocol::Source server;  // the password only in memory
};

struct VerifyRecord {
  std::string file;
  VerifyDatabase db;
  // The record, or the password in it, cannot be read; `db` is then incomplete.
  std::optional<Error> error;
  // Written by an earlier run of the agent, not by this process.
  bool leftover = false;
};

// The records folder (cvverify in the parent of the temp base).
std::string verifyRecordsDir();

// Writes the record durably before the database is created; returns its file.
Result<std::string> RecordVerifyDatabase(const VerifyDatabase& db);
// Removes a record once its database is gone.
void ForgetVerifyDatabase(const std::string& file);
// Removes records that a crash cut short while they were written (they name nothing that
// was created). Only at start-up, before any restore runs.
void RemoveUnfinishedVerifyRecords();
// Every record in the folder, in name order.
std::vector<VerifyRecord> ListVerifyDatabases();

// "host:port", with the instance for SQL Server ("host\instance:port").
std::string verifyServerText(const VerifyDatabase& db);

// Readable records of an earlier run that name database `database` of this kind on this
// server (host, port and instance as the order gives them).
std::vector<VerifyRecord> LeftoverVerifyRecordsFor(const std::string& kind,
                                                   const protocol::Source& server,
                                                   const std::string& database);

// Drops the database a record of an earlier run names, with `drop`, and logs it; the record
// is forgotten when the drop succeeded (true), and kept for the next start otherwise.
bool DropLeftoverVerifyDatabase(Log& logger, const VerifyRecord& record,
                                const std::function<Status(const VerifyDatabase&)>& drop);

}  // namespace cvagent::tasks
