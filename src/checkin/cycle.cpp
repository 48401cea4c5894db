#include "checkin/cycle.h"

#include <atomic>

#include "checkin/checks.h"
#include "checkin/inprogress.h"
#include "checkin/storage_checks.h"
#include "common/background.h"
#include "common/cleanup.h"
#include "protocol/messages.h"
#include "protocol/reportqueue.h"

namespace cvagent::checkin {

using namespace protocol;

namespace {


// Which pool an order takes turns in, and what its heartbeat says about it.
CheckKind kindOf(const Destination& d) {
  return protocol::IsRemoteKind(d.Kind) ? CheckKind::kRemoteStorage : CheckKind::kLocalStorage;
}
CheckKind kindOf(const ServerCheck&) { return CheckKind::kSourceServer; }
CheckKind kindOf(const RestoreTargetCheck&) { return CheckKind::kRestoreTarget; }

std::string activityOf(const DestinationTest& o) {
  return fmt::format("Testing destination access: {}", o.UNCPath);
}
std::string activityOf(const SizeCheck& o) {
  return fmt::format("Calculating storage size: {}", o.UNCPath);
}
std::string activityOf(const SpeedTest& o) {
  return fmt::format("Testing speed to destination: {}", o.UNCPath);
}
std::string activityOf(const ServerCheck& o) {
  return fmt::format("Checking source server: {}:{}", o.Host, o.Port);
}
std::string activityOf(const RestoreTargetCheck& o) {
  return fmt::format("Checking restore target: {}:{}", o.Host, o.Port);
}

template <class Order>
void startCheck(CycleContext& ctx, const std::string& key, const char* what,
                const std::function<void(const Order&)>& worker, const Order& order) {
  if (!worker) {
    ctx.env.log.Printf("{} ({}) not run: this agent build cannot run it yet", what, key);
    return;
  }
  runInBackgroundQueued(ctx.env, kindOf(order), key, activityOf(order),
                        [worker, order] { worker(order); });
}

void startRestore(CycleContext& ctx, const RestoreJob& job, int limit) {
  // Marked before anything else, so the next check-in already lists it.
  markRestoreInProgress(job.RestoreID, true);
  if (!ctx.workers.restore) {
    markRestoreInProgress(job.RestoreID, false);
    ctx.env.log.Printf("[restore #{}] not started: this agent build cannot run restores yet",
                       job.RestoreID);
    return;
  }
  // Copied so that the detached task does not reach into ctx, which may be gone by the time it
  // runs.
  auto worker = ctx.workers.restore;
  Log& logger = ctx.env.log;
  Status started = StartDetached([worker, job, limit, &logger] {
    try {
      // The slot is taken inside the task, so any wait for it holds up this restore and not the
      // check-in loop.
      auto release = acquireRestoreSlot(limit);
      try {
        worker(job);
      } catch (...) {
        // The slot is given back before the exception moves on to the outer handler, which logs
        // it.
        release();
        throw;
      }
      release();
    } catch (...) {
      logger.Printf("[restore #{}] panic (recovered): {}", job.RestoreID,
                    DescribeCurrentException());
    }
    // Reached after success and after a caught exception alike; otherwise the restore would be
    // reported as in progress for good.
    markRestoreInProgress(job.RestoreID, false);
  });
  if (!started) {
    markRestoreInProgress(job.RestoreID, false);
    logger.Printf("[restore #{}] not started: {}", job.RestoreID, started.error().Message());
  }
}

// A flush of the queued reports still under way (from this cycle or an earlier one).
std::atomic<bool> flushRunning{false};

// Sends the queued reports beside the loop: a server that takes them and never answers must
// not hold up the check-ins and the work they hand out. The cycle waits a moment for it, so
// that with a server that answers, the flush is done before new work is started; one still
// running from an earlier cycle is left to finish (it stops at reports whose attempt is under
// way, and newer reports queue behind the ones it sends, so the order holds).
void flushQueuedReports(CycleContext& ctx) {
  if (flushRunning.exchange(true)) return;
  const APIClient* client = ctx.env.client;
  Log* log = &ctx.env.log;
  Clock* clock = &ctx.env.clock;
  (void)RunWithDeadline<int>(
      ctx.env.clock, kFlushWait,
      [client, log, clock] {
        Cleanup done([] { flushRunning.store(false); });
        return FlushPendingReports(*client, *log, *clock);
      },
      0, {}, WithoutThread::kRunHere);
}

}  // namespace

Status runCheckinCycle(CycleContext& ctx) {
  CheckinRequest req;
  req.AgentVersion = protocol::kAgentVersion;
  req.CheckinIntervalSec = ctx.config.CheckinIntervalSec;
  req.CPUCores = ctx.cpuCores;
  HostFacts facts;
  if (ctx.gatherHostFacts) facts = ctx.gatherHostFacts(ctx.config, ctx.env);
  req.OsVersion = facts.OsVersion;
  req.PgDumpVersion = facts.PgDumpVersion;
  req.Features = agentFeatures;
  InProgress ids = inProgressIDs();
  req.InProgressRunIDs = std::move(ids.RunIDs);
  req.InProgressRestoreIDs = std::move(ids.RestoreIDs);
  req.CPUUsagePercent = facts.CPUUsagePercent;
  req.MemoryTotalMB = facts.MemoryTotalMB;
  req.MemoryAvailableMB = facts.MemoryAvailableMB;

  auto answer = Checkin(*ctx.env.client, req);
  if (!answer) {
    // The server answered but its answer is refused: it is reachable all the same, so the
    // queued reports still go out (it would repeat the answer, and they would never leave).
    if (answer.error().As<AnswerUnreadableDetail>() != nullptr) flushQueuedReports(ctx);
    return answer.error();
  }
  const CheckinResponse& resp = *answer;

  flushQueuedReports(ctx);

  if (resp.EnableLocalLog) ctx.env.log.SetEnableLocalLog(*resp.EnableLocalLog);

  int64_t limit64 = ctx.config.MaxConcurrentDumps;
  if (resp.MaxConcurrentDumps && *resp.MaxConcurrentDumps > 0) limit64 = *resp.MaxConcurrentDumps;
  const int limit = static_cast<int>(std::min<int64_t>(limit64, INT32_MAX));

  ctx.env.log.Printf(
      "Checkin OK - tasks: {}, storage checks: {}, size checks: {}, source checks: {}, "
      "effective concurrency limit: {}",
      resp.Tasks.size(), resp.DestinationTests.size(), resp.SizeChecks.size(),
      resp.ServerChecks.size(), limit);

  for (const Task& t : resp.Tasks) {
    const char* noun = t.TaskType == "files" ? "path(s)" : "database(s)";
    if (t.IsMulti()) {
      ctx.env.log.Printf("Task {}: {} {} -> {} storages", t.TaskID, t.DatabaseNames.size(), noun,
                         t.Targets.size());
    } else {
      ctx.env.log.Printf("Task {}: {} {} -> {}", t.TaskID, t.DatabaseNames.size(), noun,
                         t.Destination.UNCPath);
    }
  }

  const CheckWorkers& w = ctx.workers;
  for (const auto& o : resp.DestinationTests) {
    startCheck(ctx, fmt::format("dt:{}", o.DestinationID), "Storage access test",
               w.destinationTest, o);
  }
  for (const auto& o : resp.SizeChecks) {
    startCheck(ctx, fmt::format("sz:{}", o.DestinationID), "Storage size calculation",
               w.sizeCheck, o);
  }
  for (const auto& o : resp.SpeedTests) {
    startCheck(ctx, fmt::format("sp:{}", o.DestinationID), "Storage speed test", w.speedTest, o);
  }
  for (const auto& o : resp.ServerChecks) {
    startCheck(ctx, fmt::format("sv:{}", o.ServerID), "Source server check", w.serverCheck, o);
  }
  for (const auto& o : resp.TargetChecks) {
    startCheck(ctx, fmt::format("tc:{}", o.CheckID), "Restore target check", w.targetCheck, o);
  }
  for (const auto& job : resp.RestoreJobs) startRestore(ctx, job, limit);

  if (!resp.Tasks.empty()) submitTasks(ctx.config, ctx.env, resp.Tasks, limit);
  return OkStatus();
}

}  // namespace cvagent::checkin
