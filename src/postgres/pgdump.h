#pragma once
// The PostgreSQL dump job: pg_dump of one database into the storage or staging folder,
// judged when it ends, verified with pg_restore --list, retried once after a transient
// conflict on the source, then published.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "archives/dumpcopy.h"
#include "tasks/engine.h"
#include "tasks/storage.h"

namespace cvagent::postgres {

inline constexpr Duration kPgDumpLimit = std::chrono::hours(48);
inline constexpr Duration kPgVerifyLimit = std::chrono::minutes(15);
inline constexpr Duration kPgRetryPause = std::chrono::seconds(5);
inline constexpr int64_t kDefaultParallelJobs = 2;
// How often a running dump's output is measured for the heartbeats.
inline constexpr Duration kDumpProgressEvery = std::chrono::seconds(5);

// Seams for tests; the agent uses the defaults.
struct PgDumpOptions {
  Duration dumpLimit = kPgDumpLimit;
  Duration verifyLimit = kPgVerifyLimit;
  Duration retryPause = kPgRetryPause;
  // Measuring the growing output for the heartbeats; none: not measured. The estimate of
  // the total comes from psql (the configuration's) in the background.
  std::optional<Duration> progressEvery = kDumpProgressEvery;
  archives::PublishOptions publish;
};

// True for a name that pg_dump, pg_restore or psql would read as a connection string.
bool unsafeDatabaseName(std::string_view name);

// Refuses a database name that cannot serve as a folder name below a storage: elements
// made of dots only ("." and ".." among them), absolute names and drive-letter names.
Status checkDatabaseFolderName(std::string_view name);

struct PgDumpState;
class DumpSampler;

// One running pg_dump.
class PgDumpJob : public tasks::Job {
 public:
  explicit PgDumpJob(std::shared_ptr<PgDumpState> state, PgDumpOptions options);
  ~PgDumpJob() override;
  std::string ActivityText() const override;
  tasks::CompletionSignal& Done() override;
  tasks::JobOutcome Complete(tasks::EngineContext& ctx) override;
  Progress* JobProgress() override;
  // Ends the measuring of the output; called once the dump has ended.
  void StopSampling();
  void StartSampling(const Config& config, Duration every);

  const std::string& DatabaseName() const;
  // Where pg_dump writes (a temporary name when it writes straight into a storage folder)
  // and where the finished copy lies.
  const std::string& OutputPath() const;
  const std::string& FinalPath() const;
  const std::string& RemoteSubPath() const;
  const std::string& ErrLogPath() const;
  const PgDumpOptions& Options() const { return options_; }
  PgDumpState& State() { return *state_; }

 private:
  std::shared_ptr<PgDumpState> state_;
  PgDumpOptions options_;
  std::unique_ptr<DumpSampler> sampler_;
};

// Starts pg_dump (the configuration's) for one database and returns at once.
Result<std::unique_ptr<PgDumpJob>> StartPgDump(const tasks::taskQueueItem& item,
                                               tasks::EngineContext& ctx,
                                               const PgDumpOptions& options = {});

// Judges the ended job. A first attempt that met a transient conflict gives a follow-up
// job (the retry, started after the pause on its own thread) instead of a result.
tasks::JobOutcome CompletePgDump(PgDumpJob& job, tasks::EngineContext& ctx);

// The engine the runtime puts into Engines.postgres.
tasks::StartFn PgDumpEngine(PgDumpOptions options = {});

}  // namespace cvagent::postgres
