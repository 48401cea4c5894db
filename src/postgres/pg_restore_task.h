#pragma once
// Restoring a PostgreSQL dump into a database on a target server: download, decrypt, make the
// target (a verification's on record first), pg_restore, and for a verification the
// integrity check of what was restored.

#include <cstdint>
#include <functional>
#include <string>

#include "archives/sevenzip.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/error.h"
#include "postgres/sourcecheck.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "tasks/verifydb.h"

namespace cvagent::postgres {

// The longest database name PostgreSQL keeps as given (NAMEDATALEN - 1).
inline constexpr size_t kMaxPgNameBytes = 63;

// What the restore runs through; the restore dispatch fills it.
struct PgRestoreDeps {
  std::function<Status(const std::string& subPath, const std::string& localFile, const Env&,
                       const protocol::Destination&)>
      copyFrom;
  std::function<Status(const std::string& subPath, const std::string& localFolder, const Env&,
                       const protocol::Destination&)>
      copyDirContentsFrom;
  archives::SevenZipPasswordFn passwordArg;  // 7-Zip's password part for reading
  std::function<void(const std::string& message)> fail;
  std::function<void()> succeed;
  Duration toolLimit = std::chrono::hours(48);
};

// The result goes to `deps.fail` or `deps.succeed`.
void executePostgresRestore(const Env& env, const std::string& staging, const Config& config,
                            const protocol::RestoreJob& job, const PgRestoreDeps& deps);

// What the integrity check of a restored verification database found. `text`: the first
// lines of the findings for kCorrupt, the reason for kNotChecked.
enum class PgCheck { kClean, kCorrupt, kNotChecked };
struct PgCheckVerdict {
  PgCheck verdict = PgCheck::kNotChecked;
  std::string text;
};
// Creates the amcheck extension in `db`, runs pg_amcheck on it (heap and B-tree indexes) and
// logs each table's exact row count, all within the configured time limit. A server without
// amcheck, a missing pg_amcheck or the time running out give kNotChecked, logged.
PgCheckVerdict checkRestoredPgDatabase(const Env& env, const Config& config, int64_t id,
                                       const PgServer& server, const std::string& db);

// Drops a recorded verification database only when it is still the one the agent made.
Result<tasks::VerifyDrop> dropPgVerification(const std::string& psqlPath, const PgServer& server,
                                             const tasks::VerifyDatabase& v, const Env& env);

}  // namespace cvagent::postgres
