#include "tasks/queue.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "common/background.h"
#include "common/cleanup.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "common/stopping.h"
#include "destinations/rclone_common.h"
#include "destinations/speedtest.h"
#include "protocol/messages.h"
#include "tasks/multidest.h"
#include "tasks/output.h"
#include "tasks/reports.h"
#include "tasks/rotation.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {

using protocol::AgentReportItem;
using protocol::Destination;
using protocol::Target;
using protocol::Task;

StorageOps RealStorageOps() {
  StorageOps ops;
  ops.connect = [](const Env& env, const Destination& d) {
    return destinations::ConnectDestination(env, d);
  };
  // A share that stops answering must not hold the whole queue: the write test gets the
  // connect steps' 30 seconds.
  ops.testWritable = [](const Env& env, const std::string& path) {
    Log& logger = env.log;
    auto wrote = RunWithDeadline<bool>(
        env.clock, destinations::kConnectLimit,
        [path, &logger] { return destinations::TestDestinationWritable(path, logger); }, false);
    if (!wrote) {
      logger.Printf("  write test of {} did not finish within 30s (share server not answering)",
                    path);
      return false;
    }
    return *wrote;
  };
  ops.rcloneTestWritable = [](const Env& env, const Destination& d) {
    return destinations::RcloneTestWritable(env, d);
  };
  ops.stagingRoot = [] { return StagingRoot(); };
  ops.remoteNames = [](const Env& env, const Destination& d, const std::string& folder) {
    return destinations::RcloneListNames(folder, env, d);
  };
  return ops;
}

namespace {

// A unit the stop cut short fails with a text that says so, not only with the killed tool's.
constexpr const char* kStoppedPrefix =
    "The agent was stopping (service stop, shutdown or signal), so the backup was cut short: ";
constexpr const char* kStoppedBeforeStart =
    "The agent was stopping (service stop, shutdown or signal), so the backup was not started";

// How long a run's end waits for the answers to its last reports before it puts them on
// disk; a server that answers at all answers a report well within it.
constexpr Duration kReportGrace = std::chrono::seconds(1);

constexpr const char* kWriteTestFailed =
    "Destination connected, but write test failed (check share permissions/free space)";

std::string unknownKindText(const std::string& kind) {
  return fmt::format(
      "Unknown destination kind {} - this agent version does not support it, update the agent",
      Quote(kind));
}

// A task with one storage runs through the several-storages path when its engine stages
// the copy first.
bool convertsToMulti(const Task& task, Staging staging) {
  if (!task.Targets.empty()) return false;
  switch (staging) {
    case Staging::kAlways:
      return true;
    case Staging::kEncryptedToFolder:
      return task.Encrypts() && !IsRemoteKind(task.Destination.Kind);
    case Staging::kNever:
      break;
  }
  return false;
}

struct activeJob {
  std::unique_ptr<Job> job;
  taskQueueItem item;
  std::string activityText;
};

class TaskQueueRun {
  // What the queue keeps of one task of the run, by its position (a unit's `inst`).
  struct TaskRun {
    Task task;          // as the server sent it
    Task prepared;      // with its storages resolved, once its units are queued
    int remaining = 0;  // units without a result yet
    std::string staging;
    std::vector<AgentReportItem> held;  // a stack task's results until the shift
    std::vector<taskQueueItem> queued;  // its units, from preparation to the pending queue
  };

  struct PreparedStorage {
    std::string root;                    // the folder to write into; empty for a remote storage
    std::optional<std::string> failure;  // why the storage cannot take the task's copies
    bool sayForTask = false;  // a refusal, said once for the task beside each entry's result
  };

 public:
  TaskQueueRun(const QueueDeps& deps, const Config& config, const Env& env)
      : deps_(deps),
        client_(*env.client),
        logger_(env.log),
        clock_(env.clock),
        wake_(std::make_shared<Wakeup>()),
        ctx_{config, env, wake_},
        sender_(client_, clock_) {
    if (deps_.storage.remoteNames) {
      ctx_.planner->SetRemoteLister(
          [names = deps_.storage.remoteNames, env = ctx_.env](const Destination& d,
                                                             const std::string& folder) {
            return names(env, d, folder);
          });
    }
  }

  void Run(std::vector<Task> tasks, int limit) {
    // Every task of the run stays marked in progress until the whole run ends.
    Cleanup unmark([this] {
      // A completion or closing still running (the run is ending on a fault) uses this run's
      // state.
      joinCompletion();
      joinClosings();
      joinPreparation();
      // Only once every report is delivered or queued on disk.
      if (!sender_.HandOver()) sender_.Drain();
      if (deps_.intake.markInProgress) deps_.intake.markInProgress(takenTasks(), false);
    });

    int passLimit = std::max(limit, 1);
    lastHeartbeat_ = clock_.Now();
    enqueueTasks(std::move(tasks));
    while (true) {
      // After the results of units being finished, so a task's results keep their order.
      if (AgentStopping() && !finishing()) failPendingForStop();
      // Work handed in once the agent is stopping stays with the server for the next start.
      if (deps_.intake.takePending && !AgentStopping()) {
        std::vector<Task> more = deps_.intake.takePending();
        if (!more.empty()) enqueueTasks(std::move(more));
      }
      collectPreparation();
      if (pending_.empty() && active_.empty() && !finishing() && closing_.empty() && !preparing_) {
        if (reportsHandedOn()) return;
        continue;
      }
      if (deps_.intake.currentLimit) {
        const int32_t current = deps_.intake.currentLimit();
        if (current > 0) passLimit = current;
      }
      while (unitsInHand() < passLimit && !pending_.empty() && !AgentStopping()) {
        taskQueueItem item = std::move(pending_.front());
        pending_.pop_front();
        startUnit(std::move(item), passLimit);
      }
      if (active_.empty() && !finishing() && closing_.empty() && !preparing_) {
        // Units left unstarted by a stop that came during this pass fail at the next one.
        if (pending_.empty() && reportsHandedOn()) return;
        continue;
      }
      waitForWork();
      finishDoneJobs();
      collectCompletion();
      collectClosings();
      collectPreparation();
    }
  }

 private:
  // Waits until a running job has ended or the next heartbeat falls due, whichever comes
  // first; posts the heartbeat when it is due.
  void waitForWork() {
    while (true) {
      const uint64_t seen = wake_->Count();
      if (anyJobDone() || anyClosingDone() || (preparing_ && preparing_->done->load()) ||
          (completing_ && completing_->done->load())) {
        return;
      }
      const TimePoint due = lastHeartbeat_ + kHeartbeatInterval;
      const TimePoint now = clock_.Now();
      if (now >= due) {
        postQueueHeartbeat();
        return;
      }
      wake_->WaitFor(clock_, due - now, seen);
    }
  }

  // With nothing left to run, the run waits for its reports (retries during an outage)
  // with the heartbeat going; false when a heartbeat fell due first, so that tasks
  // submitted meanwhile are taken in before waiting on.
  bool reportsHandedOn() {
    // A server that answers gets a moment for the last reports; one that takes the
    // connection and never answers holds nothing up: what is under way waits on disk for
    // the next check-in's flush.
    if (sender_.WaitIdleFor(kReportGrace) || sender_.HandOver()) return true;
    // A report the disk refused has its attempts still to make.
    const TimePoint due = lastHeartbeat_ + kHeartbeatInterval;
    const TimePoint now = clock_.Now();
    if (now < due && sender_.WaitIdleFor(due - now)) return true;
    if (sender_.Idle()) return true;
    const std::string before = extraActivity_;
    extraActivity_ = "Sending reports";
    postQueueHeartbeat();
    extraActivity_ = before;
    return false;
  }

  // A task's closing work (stack shift, rotation, clean-up) runs beside the queue, which
  // goes on collecting finished jobs, filling free slots and taking new tasks meanwhile.
  struct Closing {
    int inst = 0;
    std::string activity;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::exception_ptr> fault;
    std::thread worker;
  };

  bool anyClosingDone() const {
    return std::any_of(closing_.begin(), closing_.end(),
                       [](const Closing& c) { return c.done->load(); });
  }

  void startClosing(int inst) {
    TaskRun& run = runs_[inst];
    std::vector<AgentReportItem> held = std::move(run.held);
    run.held.clear();
    Closing c;
    c.inst = inst;
    // The rotation's own text; it posts no heartbeat of its own beside the queue's.
    c.activity = fmt::format("Rotating old backups (task {})", run.prepared.TaskID);
    c.done = std::make_shared<std::atomic<bool>>(false);
    c.fault = std::make_shared<std::exception_ptr>();
    auto work = [this, &run, held = std::move(held), done = c.done, fault = c.fault,
                 wake = wake_]() {
      try {
        completeTaskRotation(ctx_.env, run.staging, held, run.prepared, &sender_);
      } catch (...) {
        *fault = std::current_exception();
      }
      done->store(true);
      wake->Notify();
    };
    try {
      c.worker = std::thread(work);
    } catch (const std::system_error&) {
      // No thread to be had: the closing runs here, with the heartbeat going.
      beating<bool>(c.activity, [&] {
        work();
        return true;
      });
      if (*c.fault) std::rethrow_exception(*c.fault);
      releaseStackClaims(inst);
      return;
    }
    closing_.push_back(std::move(c));
  }

  void collectClosings() {
    for (auto it = closing_.begin(); it != closing_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->worker.join();
      const int inst = it->inst;
      std::shared_ptr<std::exception_ptr> fault = it->fault;
      it = closing_.erase(it);
      releaseStackClaims(inst);
      if (*fault) std::rethrow_exception(*fault);
    }
  }

  void joinClosings() {
    for (Closing& c : closing_) {
      if (c.worker.joinable()) c.worker.join();
    }
    closing_.clear();
  }

  bool anyJobDone() {
    return std::any_of(active_.begin(), active_.end(),
                       [](const activeJob& a) { return a.job->Done().Fired(); });
  }

  void postQueueHeartbeat() {
    std::string activity;
    auto add = [&](const std::string& text) {
      if (text.empty()) return;
      if (!activity.empty()) activity += " | ";
      activity += text;
    };
    for (const activeJob& a : active_) add(WithProgress(a.activityText, a.job->JobProgress()));
    if (completing_ && !completing_->done->load()) add(completing_->job.activityText);
    for (const Closing& c : closing_) {
      if (!c.done->load()) add(c.activity);
    }
    if (preparing_ && !preparing_->done->load()) add(preparing_->activity);
    add(extraActivity_);
    // Posted beside the queue: a server that takes the connection and never answers must
    // not keep finished jobs waiting.
    sender_.Beat(activity);
    lastHeartbeat_ = clock_.Now();
  }

  // Runs `work` on a worker while this thread keeps the 20-second heartbeat going, with
  // `activity` listed beside the running jobs: finishing a job, preparing a task's storages
  // or its closing work can take minutes (a share that does not answer, a long publish).
  template <class T>
  T beating(const std::string& activity, std::function<T()> work) {
    Cleanup restore([this, before = extraActivity_] { extraActivity_ = before; });
    extraActivity_ = activity;
    return AwaitWithHeartbeat<T>(
        clock_, [this] { return lastHeartbeat_ + kHeartbeatInterval - clock_.Now(); },
        std::move(work), [this] { postQueueHeartbeat(); });
  }

  // Units in the running list, waiting for their completion or being completed: each holds
  // a slot until its result exists, so the limit bounds the publishing as well.
  int unitsInHand() const {
    return static_cast<int>(active_.size() + toComplete_.size()) + (completing_ ? 1 : 0);
  }
  bool finishing() const { return completing_.has_value() || !toComplete_.empty(); }

  // A unit's completion (verify, encrypt, publish) runs beside the queue, which goes on
  // collecting finished jobs, taking new tasks and posting heartbeats meanwhile. Completions
  // run one at a time, in the order their jobs ended, so results are reported in that order.
  struct Completion {
    activeJob job;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::optional<JobOutcome>> outcome;
    std::thread worker;
  };

  // Finishes one job on the completion's worker; a fault becomes the unit's failure.
  static JobOutcome completeJobSafely(Job& job, EngineContext& ctx, Log& logger,
                                      const std::string& databaseName) {
    try {
      return job.Complete(ctx);
    } catch (...) {
      const std::string fault = DescribeCurrentException();
      logger.Printf("  unexpected error finishing {}: {}", databaseName, fault);
      AgentReportItem failed;
      failed.Status = "failed";
      failed.ErrorMessage = "Unexpected agent error: " + fault;
      return failed;
    }
  }

  void finishDoneJobs() {
    // The ended jobs leave the running list, so the heartbeats list exactly what still runs,
    // plus the job being finished.
    std::vector<activeJob> running;
    for (activeJob& a : active_) {
      if (a.job->Done().Fired()) {
        toComplete_.push_back(std::move(a));
      } else {
        running.push_back(std::move(a));
      }
    }
    active_ = std::move(running);
    startCompletion();
  }

  void startCompletion() {
    while (!completing_ && !toComplete_.empty()) {
      Completion c;
      c.job = std::move(toComplete_.front());
      toComplete_.pop_front();
      c.done = std::make_shared<std::atomic<bool>>(false);
      c.outcome = std::make_shared<std::optional<JobOutcome>>();
      auto work = [job = c.job.job.get(), ctx = &ctx_, logger = &logger_,
                   name = c.job.item.databaseName, done = c.done, outcome = c.outcome,
                   wake = wake_]() {
        outcome->emplace(completeJobSafely(*job, *ctx, *logger, name));
        done->store(true);
        wake->Notify();
      };
      try {
        c.worker = std::thread(work);
      } catch (const std::system_error&) {
        // No thread to be had: the completion runs here, with the heartbeat going.
        const std::string activity = c.job.activityText;
        beating<bool>(activity, [&] {
          work();
          return true;
        });
      }
      completing_ = std::move(c);
      collectCompletion();
    }
  }

  void collectCompletion() {
    if (!completing_ || !completing_->done->load()) return;
    if (completing_->worker.joinable()) completing_->worker.join();
    Completion c = std::move(*completing_);
    completing_.reset();
    activeJob& a = c.job;
    JobOutcome outcome = std::move(c.outcome->value());
    if (auto* next = std::get_if<std::unique_ptr<Job>>(&outcome); next != nullptr && *next) {
      // A follow-up (the retry of a dump) takes the finished job's place.
      a.activityText = (*next)->ActivityText();
      a.job = std::move(*next);
      active_.push_back(std::move(a));
    } else {
      AgentReportItem result;
      if (auto* item = std::get_if<AgentReportItem>(&outcome)) result = std::move(*item);
      if (AgentStopping() && result.Status == "failed") {
        result.ErrorMessage = kStoppedPrefix + result.ErrorMessage.value_or("");
      }
      recordResult(a.item, std::move(result));
    }
    startCompletion();
  }

  void joinCompletion() {
    if (completing_ && completing_->worker.joinable()) completing_->worker.join();
    completing_.reset();
  }

  // Units still waiting when the stop came fail, so their task's closing work runs and
  // nothing is left marked in progress.
  void failPendingForStop() {
    while (!pending_.empty()) {
      taskQueueItem item = std::move(pending_.front());
      pending_.pop_front();
      logger_.Printf("  [{}] not started: the agent is stopping", item.databaseName);
      AgentReportItem failed;
      failed.Status = "failed";
      failed.ErrorMessage = kStoppedBeforeStart;
      recordResult(item, std::move(failed));
    }
  }

  void startUnit(taskQueueItem item, int passLimit) {
    const Task& task = item.task;
    const int activeCount = static_cast<int>(active_.size()) + 1;
    const EngineEntry& engine = deps_.engines.For(task.TaskType);
    logger_.Printf("{} {} (task {})... [active: {}/{}]", engine.startLine, item.databaseName,
                   task.TaskID, activeCount, passLimit);
    Result<std::unique_ptr<Job>> job = copyFailure(
        fmt::format("This agent build cannot run {} tasks yet; update the agent", engine.what));
    if (engine.start) {
      try {
        // A start estimates the unit's size first (a walk of the sources, a query): the
        // heartbeat goes on meanwhile.
        job = beating<Result<std::unique_ptr<Job>>>(
            fmt::format("{} {} (task {})", engine.startLine, item.databaseName, task.TaskID),
            [&] { return engine.start(item, ctx_); });
      } catch (...) {
        job = Error(DescribeCurrentException());
      }
    }
    if (job.ok() && *job) {
      std::string activity = (*job)->ActivityText();
      active_.push_back(activeJob{std::move(*job), std::move(item), std::move(activity)});
      return;
    }
    const Error err = job.ok() ? Error("the engine returned no job") : job.error();
    logger_.Printf("  unexpected error starting {}: {}", item.databaseName, err.Message());
    AgentReportItem failed;
    failed.Status = "failed";
    if (const CopyFailure* cf = err.As<CopyFailure>()) {
      failed.ErrorMessage = cf->text;
    } else {
      failed.ErrorMessage = "Unexpected agent error: " + err.Message();
    }
    recordResult(item, std::move(failed));
  }

  void recordResult(const taskQueueItem& item, AgentReportItem result) {
    TaskRun& run = runs_[item.inst];
    if (item.task.StorageLayout == "stack") {
      result.DatabaseName = item.databaseName;
      logger_.Printf("  [{}] -> {} (held until the stack generations are shifted)",
                     item.databaseName, result.Status);
      run.held.push_back(std::move(result));
    } else {
      sendDatabaseReport(ctx_.env, item.databaseName, item.task, std::move(result), &sender_);
    }
    if (--run.remaining > 0) return;
    startClosing(item.inst);
  }

  std::vector<Task> takenTasks() const {
    std::vector<Task> out;
    for (const TaskRun& run : runs_) out.push_back(run.task);
    return out;
  }

  // Two stack runs on one storage at once would push each other's fresh copies down the
  // stack, and a second hand-out of the same task would empty the first one's incoming
  // generation. A storage is claimed by what it is (an opened folder's identity, a remote's
  // normalised address), so a link, another spelling or a second drive letter is the same
  // storage; the claim ends when the task's closing work is done.
  std::optional<std::string> stackConflict(int inst, const Task& task, const std::string& key) {
    if (task.StorageLayout != "stack") return std::nullopt;
    std::lock_guard<std::mutex> g(stackMu_);
    auto [it, fresh] = stackOwners_.emplace(key, std::make_pair(task.TaskID, inst));
    if (fresh) return std::nullopt;
    if (it->second.second == inst) {
      return std::string(
          "Another storage of this task is the same folder; shifting its stack twice would push "
          "the fresh copies down a generation. Give each storage its own folder.");
    }
    if (it->second.first == task.TaskID) {
      return fmt::format(
          "Task {} is still running on this storage; it was handed out again before that run "
          "ended, and a second run at the same time would empty the first one's fresh copies. "
          "This hand-out is skipped.",
          task.TaskID);
    }
    return fmt::format(
        "Another stack task of this run (task {}) uses this storage folder; a second one would "
        "push its fresh copies down the stack. Give each stack task its own storage folder.",
        it->second.first);
  }

  void releaseStackClaims(int inst) {
    std::lock_guard<std::mutex> g(stackMu_);
    for (auto it = stackOwners_.begin(); it != stackOwners_.end();) {
      it = it->second.second == inst ? stackOwners_.erase(it) : std::next(it);
    }
  }

  void enqueueTasks(std::vector<Task> tasks) {
    for (Task& task : tasks) {
      const int inst = static_cast<int>(runs_.size());
      TaskRun& run = runs_.emplace_back();
      run.task = task;
      run.remaining = static_cast<int>(task.DatabaseNames.size());
      toPrepare_.push_back(inst);
    }
    startPreparation();
  }

  // Preparation (a share that takes its time, a remote stack) runs beside the queue, one
  // task at a time so that units stay queued in the order the tasks came.
  void startPreparation() {
    if (preparing_ || toPrepare_.empty()) return;
    const int inst = toPrepare_.front();
    toPrepare_.pop_front();
    TaskRun& run = runs_[inst];
    Closing p;
    p.inst = inst;
    p.activity = fmt::format("Preparing task {}", run.task.TaskID);
    p.done = std::make_shared<std::atomic<bool>>(false);
    p.fault = std::make_shared<std::exception_ptr>();
    auto work = [this, inst, &run, done = p.done, fault = p.fault, wake = wake_]() {
      try {
        prepareTask(inst, run);
      } catch (...) {
        *fault = std::current_exception();
      }
      done->store(true);
      wake->Notify();
    };
    try {
      p.worker = std::thread(work);
    } catch (const std::system_error&) {
      // No thread to be had: the preparation runs here, with the heartbeat going.
      beating<bool>(p.activity, [&] {
        work();
        return true;
      });
    }
    preparing_ = std::move(p);
  }

  void collectPreparation() {
    while (preparing_ && preparing_->done->load()) {
      if (preparing_->worker.joinable()) preparing_->worker.join();
      TaskRun& run = runs_[preparing_->inst];
      for (taskQueueItem& item : run.queued) pending_.push_back(std::move(item));
      run.queued.clear();
      std::shared_ptr<std::exception_ptr> fault = preparing_->fault;
      preparing_.reset();
      if (*fault) std::rethrow_exception(*fault);
      startPreparation();
    }
  }

  void joinPreparation() {
    if (preparing_ && preparing_->worker.joinable()) preparing_->worker.join();
    preparing_.reset();
  }

  // On the preparation's worker: touches only its own task's entry, the stack claims
  // (under their lock) and thread-safe services.
  void prepareTask(int inst, TaskRun& run) {
    Task task = run.task;
    if (convertsToMulti(task, deps_.engines.For(task.TaskType).staging)) {
      Target t;
      t.DestinationID = 0;
      t.Destination = task.Destination;
      t.RunIDs = task.RunIDs;
      t.RotationDelete = task.RotationDelete;
      task.Targets.push_back(std::move(t));
    }
    std::string writeRoot;
    bool needsPush = false;
    if (!task.Targets.empty()) {
      if (!prepareMultiTargets(inst, task, run)) {
        run.remaining = 0;
        return;
      }
      writeRoot = run.staging;
      needsPush = true;
    } else {
      Destination& d = task.Destination;
      const PreparedStorage storage = prepareStorage(inst, task, d);
      if (storage.failure) {
        if (storage.sayForTask) logger_.Printf("Task {}: {}", task.TaskID, *storage.failure);
        failEntries(run, task, *storage.failure);
        return;
      }
      if (IsRemoteKind(d.Kind)) {
        auto staging = deps_.storage.stagingRoot();
        if (!staging) {
          failEntries(run, task,
                      "Cannot create local staging directory: " + staging.error().Message());
          return;
        }
        run.staging = *staging;
        writeRoot = *staging;
        needsPush = true;
      } else {
        writeRoot = storage.root;
      }
      if (Status st = prepareStack(task, d, writeRoot); !st) {
        logger_.Printf("  stack preparation failed for task {}: {}", task.TaskID,
                       st.error().Message());
        removeStaging(run);
        failEntries(run, task, "Stack preparation failed: " + st.error().Message());
        return;
      }
    }
    if (task.DatabaseNames.empty()) {
      // Nothing to run and nothing to report; the staging folder is not needed.
      removeStaging(run);
      return;
    }
    run.prepared = task;
    for (size_t i = 0; i < task.DatabaseNames.size(); ++i) {
      run.queued.push_back(taskQueueItem{inst, task, task.DatabaseNames[i], writeRoot, needsPush,
                                         static_cast<int>(i)});
    }
  }

  // The checks every storage of a task passes before any copy is made: no other stack task
  // of this run on it, a kind this build knows, reachable and writable. Gives the folder to
  // write into (empty for a remote storage); a folder storage's path becomes the one the
  // connection gave.
  PreparedStorage prepareStorage(int inst, const Task& task, Destination& d) {
    if (!IsKnownKind(d.Kind)) return {"", unknownKindText(d.Kind), true};
    if (IsRemoteKind(d.Kind)) {
      if (auto conflict = stackConflict(inst, task, StorageIdentity(d))) {
        return {"", *conflict, true};
      }
      if (auto st = deps_.storage.rcloneTestWritable(ctx_.env, d); !st) {
        return {"", "Destination unreachable: " + st.error().Message(), false};
      }
      return {};
    }
    destinations::ConnectResult c = deps_.storage.connect(ctx_.env, d);
    if (!c.ok) return {"", "Destination unreachable: " + c.error.value_or(""), false};
    d.UNCPath = c.path;
    if (auto conflict = stackConflict(inst, task, FolderStorageIdentity(c.path))) {
      return {"", *conflict, true};
    }
    if (!deps_.storage.testWritable(ctx_.env, c.path)) return {"", kWriteTestFailed, false};
    return {c.path, std::nullopt, false};
  }

  // A stack task's storage gets its incoming generation emptied; other layouts need nothing.
  Status prepareStack(const Task& task, const Destination& d, const std::string& folder) {
    if (task.StorageLayout != "stack") return OkStatus();
    return IsRemoteKind(d.Kind) ? RemoteStackPrepare(ctx_.env, d) : StackPrepare(folder);
  }

  void removeStaging(TaskRun& run) {
    if (run.staging.empty()) return;
    (void)RemoveTree(run.staging);
    run.staging.clear();
  }

  void failEntries(TaskRun& run, const Task& task, const std::string& message) {
    for (const std::string& name : task.DatabaseNames) {
      AgentReportItem item;
      item.Status = "failed";
      item.ErrorMessage = message;
      sendDatabaseReport(ctx_.env, name, task, std::move(item), &sender_);
    }
    run.remaining = 0;
  }

  bool prepareMultiTargets(int inst, Task& task, TaskRun& run) {
    std::vector<Target> usable;
    for (Target& target : task.Targets) {
      Destination& d = target.Destination;
      const PreparedStorage storage = prepareStorage(inst, task, d);
      if (storage.failure) {
        reportTargetFailure(*storage.failure, task, target);
        continue;
      }
      if (!IsRemoteKind(d.Kind)) target.ResolvedPath = storage.root;
      if (Status st = prepareStack(task, d, target.ResolvedPath); !st) {
        reportTargetFailure("Stack preparation failed: " + st.error().Message(), task, target);
        continue;
      }
      usable.push_back(target);
    }
    if (usable.empty()) return false;
    auto root = deps_.storage.stagingRoot();
    if (!root) {
      for (const Target& t : usable) {
        reportTargetFailure("Cannot create local staging directory: " + root.error().Message(),
                            task, t);
      }
      return false;
    }
    task.Targets = std::move(usable);
    run.staging = *root;
    return true;
  }

  void reportTargetFailure(const std::string& message, const Task& task, const Target& target) {
    logger_.Printf("Task {}: storage {} unusable: {}", task.TaskID, target.DestinationID, message);
    for (const std::string& name : task.DatabaseNames) {
      AgentReportItem item;
      item.DatabaseName = name;
      item.Status = "failed";
      item.ErrorMessage = message;
      protocol::SendReport(&sender_, client_, task.TaskID, target.RunIDs, {item}, {}, false, clock_,
                           [this, name](const Error& err) {
                             logger_.Printf("  [{}] failed to send report: {}", name,
                                            err.Message());
                           });
    }
  }

  const QueueDeps& deps_;
  const APIClient& client_;
  Log& logger_;
  Clock& clock_;
  std::shared_ptr<Wakeup> wake_;
  EngineContext ctx_;
  // The run's reports go out beside its work, in order.
  protocol::ReportSender sender_;
  TimePoint lastHeartbeat_{};
  // What the queue itself is busy with, listed in heartbeats beside the running jobs.
  std::string extraActivity_;

  // A deque: a run's entry stays where it is while later tasks join.
  std::deque<TaskRun> runs_;
  // Which task (id and position in the run) holds each stack storage.
  std::map<std::string, std::pair<int64_t, int>> stackOwners_;
  std::mutex stackMu_;  // the preparation's worker claims, the queue releases
  std::deque<taskQueueItem> pending_;
  std::vector<activeJob> active_;
  std::deque<activeJob> toComplete_;      // ended jobs waiting for their completion
  std::optional<Completion> completing_;  // the completion under way
  std::vector<Closing> closing_;
  std::deque<int> toPrepare_;          // tasks taken in, waiting for their preparation
  std::optional<Closing> preparing_;  // the preparation under way
};

}  // namespace

void runTaskQueue(const QueueDeps& deps, const Config& config, const Env& env,
                  std::vector<Task> tasks, int limit) {
  // A stop waits for the run to end: killed tools' units discard their partial copies,
  // error logs and staging folders and report their failure before the process ends.
  StopCleanupGuard stopWaits;
  TaskQueueRun run(deps, config, env);
  run.Run(std::move(tasks), limit);
}

}  // namespace cvagent::tasks
