#include "runtime/agent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "archives/vss_common.h"
#include "checkin/cycle.h"
#include "checkin/db_checks.h"
#include "checkin/inprogress.h"
#include "checkin/storage_checks.h"
#include "common/background.h"
#include "common/bwlimit.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/stopping.h"
#include "destinations/rclone_common.h"
#include "files/filearchive.h"
#include "postgres/pgdump.h"
#include "protocol/api.h"
#include "protocol/reportsender.h"
#include "restore/restore.h"
#include "runtime/eventlog.h"
#include "runtime/jobobject.h"
#include "runtime/logger.h"
#include "runtime/osversion.h"
#include "runtime/pgdumpversion.h"
#include "runtime/service.h"
#include "runtime/sysload.h"
#include "sqlserver/backup.h"
#include "tasks/ledger.h"
#include "tasks/queue.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"

namespace cvagent::runtime {

void runCheckinCycleSafely(const CheckinCycle& cycle, Log& logger) {
  try {
    if (auto st = cycle(); !st) logger.Printf("Cycle error: {}", st.error().Message());
  } catch (...) {
    logger.Printf("Cycle panic (recovered, agent continues): {}", DescribeCurrentException());
  }
}

void runAgentLoop(int64_t intervalSec, const CheckinCycle& cycle, Log& logger, Event* stop,
                  Clock& clock) {
  while (stop == nullptr || !stop->IsRaised()) {
    runCheckinCycleSafely(cycle, logger);
    // Seconds as nanoseconds overflow past about 292 years; clamped, a huge setting means
    // a very long pause instead of a flood of check-ins.
    const Duration interval = WaitSeconds(intervalSec);
    if (stop != nullptr) {
      if (stop->WaitFor(clock, interval)) break;
    } else {
      clock.SleepFor(interval);
    }
  }
  logger.Printf("Service stop signal received, shutting down");
}

checkin::HostFacts GatherHostFacts(const Config& config, const Env& env) {
  checkin::HostFacts facts;
  facts.OsVersion = GetOsVersionString(env.runner);
  facts.PgDumpVersion = GetPgDumpVersion(config.PgDumpPath, env.runner);
  const SystemLoadInfo load = GetSystemLoadInfo();
  if (load.CPUValid) facts.CPUUsagePercent = load.CPUUsagePercent;
  if (load.MemoryValid) {
    facts.MemoryTotalMB = load.MemoryTotalMB;
    facts.MemoryAvailableMB = load.MemoryAvailableMB;
  }
  return facts;
}

int64_t CountCPUCores() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int64_t>(n);
}

tasks::Engines BackupEngines() {
  tasks::Engines engines;
  engines.SetStart("files", files::FileArchiveEngine());
  engines.SetStart("postgres", postgres::PgDumpEngine());
  engines.SetStart("mssql", sqlserver::MSSQLBackupEngine());
  return engines;
}

void InstallTaskQueue() {
  tasks::QueueDeps deps;
  deps.engines = BackupEngines();
  deps.intake.takePending = checkin::takePendingTasks;
  deps.intake.markInProgress = checkin::markTasksInProgress;
  deps.intake.currentLimit = [] { return checkin::currentConcurrencyLimit.load(); };
  checkin::SetTaskQueueRunner(
      [deps](const Config& config, const Env& env, std::vector<protocol::Task> tasks, int limit) {
        tasks::runTaskQueue(deps, config, env, std::move(tasks), limit);
      });
}

void finishRunningWork(Log& logger, Clock& clock, Duration limit) {
  BeginAgentStop();
  if (!WaitForStopCleanup(clock, limit)) {
    logger.Printf(
        "Running work did not finish its clean-up within {}; what is left is cleaned "
        "up at the next start",
        FormatDuration(limit));
  }
}

std::vector<StartupStep> StartupCleanup(const Config& config, const Env& env) {
  Log& logger = env.log;
  return {
      [&config, env, &logger] {
        // Only an agent that has the work area to itself may take what it finds there for
        // leftovers; the 24-hour rule still keeps another agent's live folders safe.
        const bool alone = tasks::claimWorkArea(logger);
        tasks::CleanupOrphanedStaging(logger,
                                      alone ? Duration::zero() : Duration(std::chrono::hours(24)));
        if (alone) restore::StartLeftoverVerificationCleanup(env, config);
      },
      [&logger] { archives::CleanupShadowCopyLeftovers(logger); },
      [&logger] { sqlserver::CleanupHandoffLeftovers(logger); },
      [&logger] { destinations::CleanupRcloneConfigLeftovers(logger); },
      [&logger] { tasks::RecoverInterruptedStackShifts(logger); },
  };
}

// A service's standard error stream is read by nobody: the Windows Event Log gets the
// reason too.
void reportStartupFailure(const std::string& text) {
  WriteStderr(text + "\n");
  (void)WriteEventLogError(kServiceName, "Corvane Agent could not start: " + text);
}

int AgentMain(int argc, char** argv) {
  // Before the first line is written: stdout may be a pipe nobody reads any more.
  IgnoreBrokenPipeSignal();
  auto exe = selfExePath();
  if (!exe) {
    reportStartupFailure(exe.error().Message());
    return 2;
  }
  const std::string folder = paths::Dir(*exe);
  InitRcloneBinaryPath(folder);
  auto loaded = LoadConfig(folder);
  if (!loaded) {
    reportStartupFailure(loaded.error().Message());
    return 2;
  }
  // The three long-lived objects live until the process ends: background tasks may still
  // use them while the process exits, so they are never destroyed.
  const Config& config = *new Config(std::move(*loaded));
  Logger* logger = new Logger(config.LogFilePath, SystemClock());
  std::shared_ptr<protocol::APIClient> client =
      protocol::NewAPIClient(config.ServerURL, config.APIKey, config.ServerCertFingerprint);
  client->logger = logger;
  new std::shared_ptr<protocol::APIClient>(client);
  // What time, child processes, the log and the server are for all work below.
  const Env& env = *new Env(SystemEnv(*logger, client.get()));

  if (argc > 1 && HandleServiceCLI(argv[1], *logger)) return 0;
  Event* consoleStop = ConsoleStopSignal();

  logger->Printf(
      "Corvane agent started, version {}, checkin interval: {} sec, max concurrent "
      "dumps: {}",
      protocol::kAgentVersion, config.CheckinIntervalSec, config.MaxConcurrentDumps);
  attachChildProcessesToAgent(*logger);
  logger->Printf("Temporary files folder: {}", tasks::tempBase());
  // Only a limit that is set is named: the log of an agent without one stays as it was.
  if (!uploadLimitSetting.Unlimited() || !downloadLimitSetting.Unlimited()) {
    logger->Printf("Bandwidth limits for the whole agent: upload {}, download {}",
                   uploadLimitSetting.Unlimited() ? "off" : uploadLimitSetting.text,
                   downloadLimitSetting.Unlimited() ? "off" : downloadLimitSetting.text);
  }

  InstallTaskQueue();
  tasks::StartCopyRecheck(env, [](const std::string& text) {
    (void)WriteEventLogError(kServiceName, text);
  });

  // Clean-up of what an earlier run left behind, before the first cycle. A service runs
  // these while it tells the service manager that its start is in progress, so a long
  // clean-up does not run into the manager's start limit.
  const std::vector<StartupStep> startup = StartupCleanup(config, env);

  // Like the three objects above, what the loop uses lives until the process ends.
  auto* ctx = new checkin::CycleContext{config, env, GatherHostFacts, {}, CountCPUCores()};
  checkin::InstallStorageChecks(ctx->workers, env, checkin::RealStorageWorkers(env));
  checkin::InstallDatabaseChecks(
      ctx->workers, env, checkin::RealDatabaseWorkers(config, env, restore::DefaultRestoreDeps()));
  const CheckinCycle* cycle = new CheckinCycle([ctx] { return checkin::runCheckinCycle(*ctx); });
  if (IsWindowsService()) {
    const int code = RunWindowsService(
        [&config, cycle, &env](Event& stop) {
          runAgentLoop(config.CheckinIntervalSec, *cycle, env.log, &stop, env.clock);
          finishRunningWork(env.log, env.clock);
          // Reports still waiting for the server go to the disk queue before we end.
          protocol::SpillReportSenders();
        },
        startup, *logger);
    // The service has reported itself stopped, but a loop that ignored the stop and
    // background work may still run: end the process here rather than return through
    // main, whose static destructors would tear down what those threads still use.
    protocol::SpillReportSenders();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  for (const StartupStep& step : startup) step();
  runAgentLoop(config.CheckinIntervalSec, *cycle, env.log, consoleStop, env.clock);
  finishRunningWork(env.log, env.clock);
  protocol::SpillReportSenders();
  // As for the service: background work that is still running ends with the process,
  // without static destructors under its feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace cvagent::runtime
