#pragma once
// The SQL Server backup job: SQL Server writes a copy-only, checksummed backup into the
// hand-off folder, the agent verifies it, moves it to the job's output path, compresses it
// when SQL Server did not, and publishes it like a dump.

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/dirhandle.h"
#include "common/log.h"
#include "archives/dumpcopy.h"
#include "protocol/types.h"
#include "sqlserver/sqlclient.h"
#include "tasks/engine.h"
#include "tasks/storage.h"

namespace cvagent::sqlserver {

inline constexpr Duration kBackupJobLimit = std::chrono::hours(48);

// Seams for tests; the agent uses the defaults.
struct MSSQLBackupOptions {
  SqlClient* client = nullptr;  // OdbcClient() when null
  Duration jobLimit = kBackupJobLimit;
  Duration compressLimit = kBackupJobLimit;
  archives::PublishOptions publish;
};

struct MSSQLJobState;

class MSSQLJob : public tasks::Job {
 public:
  MSSQLJob(std::shared_ptr<MSSQLJobState> state, MSSQLBackupOptions options);
  ~MSSQLJob() override;
  std::string ActivityText() const override;
  Progress* JobProgress() override;
  tasks::CompletionSignal& Done() override;
  tasks::JobOutcome Complete(tasks::EngineContext& ctx) override;

  // Where the copy is written (a temporary name when straight into a storage folder) and
  // where the finished copy lies.
  const std::string& OutputPath() const;
  const std::string& FinalPath() const;
  const std::string& RemoteSubPath() const;
  MSSQLJobState& State() { return *state_; }
  const MSSQLBackupOptions& Options() const { return options_; }

 private:
  std::shared_ptr<MSSQLJobState> state_;
  MSSQLBackupOptions options_;
};

Result<protocol::Source> mssqlSourceOf(const protocol::Task& task);

// Starts the backup of one database and returns at once.
Result<std::unique_ptr<MSSQLJob>> StartMSSQLBackup(const tasks::taskQueueItem& item,
                                                   tasks::EngineContext& ctx,
                                                   const MSSQLBackupOptions& options = {});

// Waits for the job, compresses the copy when needed and publishes it.
protocol::AgentReportItem CompleteMSSQLBackup(MSSQLJob& job, tasks::EngineContext& ctx);

// Runs one statement in the background, posting a heartbeat with `activity` every 20 s.
Status execWithHeartbeat(const Env& env, Duration limit, SqlConn& pool, const std::string& activity,
                         const std::string& statement, const SqlParams& params);

// Renames, or copies and deletes across volumes. A partial `to` is left to the caller.
Status moveFile(const std::string& from, const std::string& to);

// The folder SQL Server writes backups into and reads restores from, created and (unless
// MSSQL_BACKUP_DIR names it) opened to exactly SQL Server's service account and the agent,
// and held open.
Result<DirHandle> mssqlBackupDir(const std::string& instanceName);

// Removes the hand-off copies (<name>_<16 hex digits>.bak) that an earlier run left in the
// hand-off folders: only plain files of those names, never through a link, and never in a
// folder that another agent is using.
void CleanupHandoffLeftovers(Log& logger);

// "MSSQLSERVER" for the default instance, else "MSSQL$" + the instance name.
std::string mssqlServiceName(const std::string& instanceName);

// The engine the runtime puts into Engines.mssql.
tasks::StartFn MSSQLBackupEngine(MSSQLBackupOptions options = {});

}  // namespace cvagent::sqlserver
