#pragma once
// Verification databases (the throw-away targets of automatic verification restores) are
// recorded on disk before they are created and forgotten once they have been dropped, so
// that one left behind by a crash or a stop is dropped at the next start. Each database has
// a file of its own in the private folder cvverify next to the temporary-files folder. The
// whole record is sealed for this machine: an edited or planted record does not open, so
// nobody can point the agent's DROP at another database. The server's own identity of the
// database (recorded right after it was made) is compared before a leftover is dropped.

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
  // What the server calls this very database (PostgreSQL's oid, SQL Server's database_id
  // and create_date), as read right after it was made; empty while that is not known.
  std::string identity;
};

struct VerifyRecord {
  std::string file;
  VerifyDatabase db;
  // The record cannot be read or does not open with this machine's key; `db` is then empty.
  std::optional<Error> error;
  // Written by an earlier run of the agent, not by this process.
  bool leftover = false;
};

// What became of a recorded database when its drop was asked for.
enum class VerifyDrop {
  kDropped,
  kGone,      // no database of that name any more
  kNotOurs,   // one of that name, but not the one the agent made
  kUnproven,  // one of that name, and no identity was recorded to prove it is the agent's
};

// The records folder (cvverify in the parent of the temp base).
std::string verifyRecordsDir();

// The records folder as the agent may use it: made private when missing; refused (with the
// reason) when it is a link, not the agent account's own, or open to others.
Status CheckVerifyRecordsDir();

// Writes the record durably before the database is created; returns its file.
Result<std::string> RecordVerifyDatabase(const VerifyDatabase& db);
// Rewrites a record (whole or not at all), for the identity learnt after creation.
Status UpdateVerifyRecord(const std::string& file, const VerifyDatabase& db);
// Removes a record once its database is gone.
void ForgetVerifyDatabase(const std::string& file);
// Removes records and keys that a crash cut short while they were written (they name
// nothing that was created). Only at start-up, before any restore runs.
void RemoveUnfinishedVerifyRecords();
// Every record in the folder, in name order; none when the folder is refused.
std::vector<VerifyRecord> ListVerifyDatabases();

// "host:port", with the instance for SQL Server ("host\instance:port").
std::string verifyServerText(const VerifyDatabase& db);

// Readable records of an earlier run that name database `database` of this kind on this
// server (host, port and instance as the order gives them).
std::vector<VerifyRecord> LeftoverVerifyRecordsFor(const std::string& kind,
                                                   const protocol::Source& server,
                                                   const std::string& database);

using VerifyDropFn = std::function<Result<VerifyDrop>(const VerifyDatabase&)>;

// Drops the database a record of an earlier run names, with `drop` (which drops it only
// when the server's identity matches the record's), and logs the outcome. The record is
// forgotten unless the drop failed (then it is kept for the next start). True when the name
// is free now. One record is handled by one caller at a time.
bool DropLeftoverVerifyDatabase(Log& logger, const VerifyRecord& record, const VerifyDropFn& drop);

// Tests: what this process wrote so far reads as an earlier run's, as after a restart.
void StartNewVerifyRunForTest();

// Platform part: makes the folder private when missing, checks it otherwise.
Status prepareVerifyRecordsDir(const std::string& dir);

}  // namespace cvagent::tasks
