#pragma once
// The seam between the task queue and the backup engines. The queue knows only this table:
// an engine starts one unit of work and returns a running Job at once; the queue notices
// the job's end through its completion signal and then lets the job finish itself
// (verify, encrypt, publish) on a worker beside the queue, one job at a time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/error.h"
#include "common/log.h"
#include "common/process.h"
#include "common/progress.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "tasks/output.h"

namespace cvagent::tasks {

// One unit of work: one database or source path of a task.
struct taskQueueItem {
  int inst = 0;  // the task's position in the run's task list
  protocol::Task task;
  std::string databaseName;
  std::string writeRoot;
  bool needsPush = false;
  int entry = -1;  // position of databaseName in task.DatabaseNames; -1: its first one
};

// Wakes the queue as soon as any of its jobs ends, so a finished job is noticed at once
// instead of at the next 20-second pass.
class Wakeup {
 public:
  void Notify();
  // Waits until Notify() has been called more often than `seen` times, or `d` passed on
  // `clock`. Returns the count of notifications so far.
  uint64_t WaitFor(Clock& clock, Duration d, uint64_t seen);
  uint64_t Count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// A job's completion signal: fired once when the job's own work (its process or its
// database command) has ended. Its owner may destroy it as soon as Fired() returned true or
// Wait() returned: Fire() touches nothing of it after that can be seen.
class CompletionSignal {
 public:
  explicit CompletionSignal(std::shared_ptr<Wakeup> wake = nullptr) : wake_(std::move(wake)) {}
  void Fire();
  bool Fired() const;
  // Blocks until fired.
  void Wait();

 private:
  std::shared_ptr<Wakeup> wake_;
  bool fired_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

// What an engine may use while starting and finishing its jobs.
struct EngineContext {
  const Config& config;
  Env env;
  // Passed on to every job's CompletionSignal.
  std::shared_ptr<Wakeup> wake;
  // Names the copies; one per queue run, so its claims last the whole run.
  std::shared_ptr<OutputPlanner> planner = std::make_shared<OutputPlanner>();
};

class Job;

// What finishing a job gives: the unit's result, or a follow-up job that takes its place
// in the running list (a retry), whose own completion gives the result later.
using JobOutcome = std::variant<protocol::AgentReportItem, std::unique_ptr<Job>>;

class Job {
 public:
  virtual ~Job() = default;
  // "Dumping sales", "Archiving Data", ...: shown in the queue's heartbeats.
  virtual std::string ActivityText() const = 0;
  // How far the job's own work is, read by the heartbeats; null when it cannot tell. The
  // job keeps it alive for as long as the job lives.
  virtual Progress* JobProgress() { return nullptr; }
  // Fired once the job's own work has ended. The queue only tests it.
  virtual CompletionSignal& Done() = 0;
  // Called once, on the queue's completion worker, after Done() fired; never while another
  // job of the run completes.
  virtual JobOutcome Complete(EngineContext& ctx) = 0;
};

// Starts one unit. Each engine has this shape, Start(item, context, its own options), with
// its options bound; it plans its own output through the context's planner.
using StartFn =
    std::function<Result<std::unique_ptr<Job>>(const taskQueueItem& item, EngineContext& ctx)>;

// Where an engine's copy is made before it goes to a storage.
enum class Staging {
  // Always straight into the storage.
  kNever,
  // Staged when encrypted for a folder storage: the unencrypted copy must never lie there.
  kEncryptedToFolder,
  // Staged for every storage (SQL Server writes its backup in the hand-off folder).
  kAlways,
};

// What the queue knows of one engine.
struct EngineEntry {
  std::string taskType;   // the task's task_type
  std::string startLine;  // the log line at a unit's start, before " <name> (task N)..."
  std::string what;       // the kind of copy, named when this build cannot run it
  Staging staging = Staging::kNever;
  StartFn start;  // empty: this build cannot run the engine
};

// The engines by task_type. The last entry (PostgreSQL) also takes every task type that
// names no other engine.
class Engines {
 public:
  Engines();
  const EngineEntry& For(const std::string& taskType) const;
  // Sets the start function of the engine for `taskType` (one of the table's types; any
  // other throws std::invalid_argument).
  void SetStart(const std::string& taskType, StartFn start);

 private:
  std::vector<EngineEntry> table_;
};

}  // namespace cvagent::tasks
