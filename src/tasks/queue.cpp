#include "tasks/queue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "common/background.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/paths.h"
#include "destinations/limited.h"
#include "destinations/speedtest.h"
#include "protocol/messages.h"
#include "tasks/multidest.h"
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
  ops.connect = [](const Destination& d) { return destinations::ConnectDestination(d); };
  // A share that stops answering must not hold the whole queue: the write test gets the
  // connect steps' 30 seconds.
  ops.testWritable = [](const std::string& path, Log& logger) {
    auto wrote = destinations::RunLimited<bool>(
        SystemClock(), destinations::kConnectLimit,
        [path, &logger] { return destinations::TestDestinationWritable(path, logger); }, false);
    if (!wrote) {
      logger.Printf("  write test of {} did not finish within 30s (share server not answering)",
                    path);
      return false;
    }
    return *wrote;
  };
  ops.rcloneTestWritable = [](const Destination& d) { return destinations::RcloneTestWritable(d); };
  ops.stagingRoot = [] { return StagingRoot(); };
  return ops;
}

namespace {

constexpr const char* kWriteTestFailed =
    "Destination connected, but write test failed (check share permissions/free space)";

std::string unknownKindText(const std::string& kind) {
  return fmt::format(
      "Unknown destination kind {} - this agent version does not support it, update the agent",
      Quote(kind));
}

// Which storage a stack task's generations live in: two stack tasks of one run on the same
// storage must not interleave, or one would empty the other's incoming generation.
std::string storageIdentity(const Destination& d) {
  auto opt = [](const std::optional<std::string>& s) { return s.value_or(""); };
  auto num = [](const std::optional<int64_t>& n) { return n ? std::to_string(*n) : ""; };
  if (d.Kind == "local" || d.Kind == "smb") return "folder|" + LowerText(paths::Clean(d.UNCPath));
  if (d.Kind == "s3") {
    return "s3|" + LowerText(opt(d.S3Endpoint)) + "|" + opt(d.S3Bucket) + "|" + opt(d.S3PathPrefix);
  }
  if (d.Kind == "sftp") {
    return "sftp|" + LowerText(opt(d.SFTPHost)) + "|" + num(d.SFTPPort) + "|" +
           opt(d.SFTPPathPrefix);
  }
  if (d.Kind == "ftp") {
    return "ftp|" + LowerText(opt(d.FTPHost)) + "|" + num(d.FTPPort) + "|" + opt(d.FTPPathPrefix);
  }
  return d.Kind + "|" + opt(d.WebDAVURL) + "|" + opt(d.WebDAVPathPrefix);
}

std::set<std::string> stackStorages(const Task& task) {
  std::set<std::string> out;
  if (task.StorageLayout != "stack") return out;
  if (task.Targets.empty()) out.insert(storageIdentity(task.Destination));
  for (const Target& t : task.Targets) out.insert(storageIdentity(t.Destination));
  return out;
}

// A task with one storage runs through the several-storages path when its copy must be
// staged first: an encrypted dump for a folder storage (the unencrypted copy must never
// land in the storage), and every SQL Server backup.
bool convertsToMulti(const Task& task) {
  if (!task.Targets.empty()) return false;
  if (task.TaskType == "mssql") return true;
  const bool runsAsDump = task.TaskType != "files";
  return runsAsDump && task.EncryptionEnabled && task.EncryptionPassword &&
         !task.EncryptionPassword->empty() && !isRemoteKind(task.Destination.Kind);
}

struct activeJob {
  std::unique_ptr<Job> job;
  taskQueueItem item;
  std::string activityText;
};

class TaskQueueRun {
 public:
  TaskQueueRun(const QueueDeps& deps, const Config& config, const APIClient& client, Log& logger)
      : deps_(deps),
        client_(client),
        logger_(logger),
        clock_(deps.clock != nullptr ? *deps.clock : SystemClock()),
        wake_(std::make_shared<Wakeup>()),
        ctx_{config, &client, logger, clock_,
             deps.runner != nullptr ? *deps.runner : RealProcessRunner(), wake_} {}

  void Run(std::vector<Task> tasks, int limit) {
    // Every task of the run stays marked in progress until the whole run ends.
    struct Unmark {
      TaskQueueRun* run;
      ~Unmark() {
        if (run->deps_.intake.markInProgress) run->deps_.intake.markInProgress(run->taskList_, false);
      }
    } unmark{this};

    int passLimit = std::max(limit, 1);
    lastHeartbeat_ = clock_.Now();
    enqueueTasks(std::move(tasks));
    while (true) {
      if (deps_.intake.takePending) {
        std::vector<Task> more = deps_.intake.takePending();
        if (!more.empty()) enqueueTasks(std::move(more));
      }
      if (pending_.empty() && active_.empty()) return;
      if (deps_.intake.currentLimit) {
        const int32_t current = deps_.intake.currentLimit();
        if (current > 0) passLimit = current;
      }
      while (static_cast<int>(active_.size()) < passLimit && !pending_.empty()) {
        taskQueueItem item = std::move(pending_.front());
        pending_.pop_front();
        startUnit(std::move(item), passLimit);
      }
      if (active_.empty()) return;
      waitForWork();
      finishDoneJobs();
    }
  }

 private:
  // Waits until a running job has ended or the next heartbeat falls due, whichever comes
  // first; posts the heartbeat when it is due.
  void waitForWork() {
    while (true) {
      const uint64_t seen = wake_->Count();
      if (anyJobDone()) return;
      const TimePoint due = lastHeartbeat_ + kHeartbeatInterval;
      const TimePoint now = clock_.Now();
      if (now >= due) {
        postQueueHeartbeat();
        return;
      }
      wake_->WaitFor(clock_, due - now, seen);
    }
  }

  bool anyJobDone() {
    return std::any_of(active_.begin(), active_.end(),
                       [](const activeJob& a) { return a.job->Done().Fired(); });
  }

  void postQueueHeartbeat() {
    std::string activity;
    for (const activeJob& a : active_) {
      if (!activity.empty()) activity += " | ";
      activity += a.activityText;
    }
    protocol::PostHeartbeat(&client_, activity);
    lastHeartbeat_ = clock_.Now();
  }

  void finishDoneJobs() {
    std::vector<activeJob> still;
    for (size_t i = 0; i < active_.size(); ++i) {
      activeJob& a = active_[i];
      if (!a.job->Done().Fired()) {
        still.push_back(std::move(a));
        continue;
      }
      JobOutcome outcome = completeJobSafely(a);
      if (auto* next = std::get_if<std::unique_ptr<Job>>(&outcome); next != nullptr && *next) {
        // A follow-up (the retry of a dump) takes the finished job's place.
        a.activityText = (*next)->ActivityText();
        a.job = std::move(*next);
        still.push_back(std::move(a));
        continue;
      }
      AgentReportItem result;
      if (auto* item = std::get_if<AgentReportItem>(&outcome)) result = std::move(*item);
      // What has not been looked at yet stays ahead of nothing: keep the order of starts.
      recordResult(a.item, std::move(result));
    }
    active_ = std::move(still);
  }

  // Finishes one job on a worker while this thread keeps the queue's heartbeat going, so
  // a long completion (publishing, a dump retry) never leaves the server without news.
  JobOutcome completeJobSafely(activeJob& a) {
    struct Done {
      std::optional<JobOutcome> outcome;
      std::string fault;
    };
    auto slot = std::make_shared<OneSlot<Done>>();
    Job* job = a.job.get();
    EngineContext* ctx = &ctx_;
    std::thread([slot, job, ctx] {
      Done d;
      try {
        d.outcome.emplace(job->Complete(*ctx));
      } catch (...) {
        d.fault = DescribeCurrentException();
      }
      slot->Put(std::move(d));
    }).detach();
    std::optional<Done> done;
    while (!(done = slot->TakeFor(clock_, std::max(Duration(0), lastHeartbeat_ +
                                                                     kHeartbeatInterval -
                                                                     clock_.Now())))) {
      postQueueHeartbeat();
    }
    if (done->outcome) return std::move(*done->outcome);
    logger_.Printf("  unexpected error finishing {}: {}", a.item.databaseName, done->fault);
    AgentReportItem failed;
    failed.Status = "failed";
    failed.ErrorMessage = "Unexpected agent error: " + done->fault;
    return failed;
  }

  void startUnit(taskQueueItem item, int passLimit) {
    const Task& task = item.task;
    const int activeCount = static_cast<int>(active_.size()) + 1;
    const StartFn* start = nullptr;
    std::string what = "PostgreSQL backup";
    if (task.TaskType == "files") {
      logger_.Printf("Archiving {} (task {})... [active: {}/{}]", item.databaseName, task.TaskID,
                     activeCount, passLimit);
      start = &deps_.engines.files;
      what = "file archive";
    } else if (task.TaskType == "mssql") {
      logger_.Printf("Backing up SQL Server database {} (task {})... [active: {}/{}]",
                     item.databaseName, task.TaskID, activeCount, passLimit);
      start = &deps_.engines.mssql;
      what = "SQL Server backup";
    } else {
      logger_.Printf("Dumping database {} (task {})... [active: {}/{}]", item.databaseName,
                     task.TaskID, activeCount, passLimit);
      start = &deps_.engines.postgres;
    }
    // The stack's generation for every engine; otherwise the database name (the SQL Server
    // engine folds it to a safe file name itself).
    const std::string subPath =
        task.StorageLayout == "stack" ? StackIncomingLocal() : item.databaseName;
    Result<std::unique_ptr<Job>> job =
        copyFailure(fmt::format("This agent build cannot run {} tasks yet; update the agent", what));
    if (*start) {
      try {
        job = (*start)(item, subPath, ctx_);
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
    const int inst = item.inst;
    if (item.task.StorageLayout == "stack") {
      result.DatabaseName = item.databaseName;
      logger_.Printf("  [{}] -> {} (held until the stack generations are shifted)",
                     item.databaseName, result.Status);
      held_[inst].push_back(std::move(result));
    } else {
      sendDatabaseReport(client_, logger_, item.databaseName, item.task, std::move(result), clock_);
    }
    if (--remaining_[inst] > 0) return;
    auto staging = staging_.find(inst);
    completeTaskRotation(client_, logger_, staging == staging_.end() ? "" : staging->second,
                         held_[inst], prepared_.at(inst), clock_);
    held_.erase(inst);
    taskClosed(inst);
  }

  // A task is closed: stack tasks that waited for its storage may now be prepared.
  void taskClosed(int inst) {
    busy_.erase(inst);
    std::vector<int> waiting;
    waiting.swap(deferred_);
    for (int w : waiting) {
      if (blockedBy(w)) {
        deferred_.push_back(w);
      } else {
        prepareTask(w);
      }
    }
  }

  // True when an earlier task of this run still uses one of the stack storages of `inst`.
  bool blockedBy(int inst) {
    const std::set<std::string> mine = stackStorages(taskList_[inst]);
    if (mine.empty()) return false;
    for (const auto& [other, storages] : busy_) {
      if (other >= inst) continue;
      for (const std::string& s : storages) {
        if (mine.count(s) != 0) return true;
      }
    }
    return false;
  }

  void enqueueTasks(std::vector<Task> tasks) {
    for (Task& task : tasks) {
      const int inst = static_cast<int>(taskList_.size());
      taskList_.push_back(task);
      remaining_[inst] = static_cast<int>(task.DatabaseNames.size());
      if (blockedBy(inst)) {
        logger_.Printf("Task {}: waiting for an earlier task of this run to finish with its "
                       "storage",
                       task.TaskID);
        deferred_.push_back(inst);
        continue;
      }
      prepareTask(inst);
    }
  }

  void prepareTask(int inst) {
    Task task = taskList_[inst];
    if (convertsToMulti(task)) {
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
      std::string staging;
      if (!prepareMultiTargets(task, staging)) {
        remaining_[inst] = 0;
        return;
      }
      staging_[inst] = staging;
      writeRoot = staging;
      needsPush = true;
    } else {
      Destination& d = task.Destination;
      if (!isKnownKind(d.Kind)) {
        const std::string msg = unknownKindText(d.Kind);
        logger_.Printf("Task {}: {}", task.TaskID, msg);
        failEntries(inst, task, msg);
        return;
      }
      if (isRemoteKind(d.Kind)) {
        if (auto st = deps_.storage.rcloneTestWritable(d); !st) {
          failEntries(inst, task, "Destination unreachable: " + st.error().Message());
          return;
        }
        auto staging = deps_.storage.stagingRoot();
        if (!staging) {
          failEntries(inst, task,
                      "Cannot create local staging directory: " + staging.error().Message());
          return;
        }
        staging_[inst] = *staging;
        writeRoot = *staging;
        needsPush = true;
      } else {
        destinations::ConnectResult c = deps_.storage.connect(d);
        if (!c.ok) {
          failEntries(inst, task, "Destination unreachable: " + c.error.value_or(""));
          return;
        }
        d.UNCPath = c.path;
        if (!deps_.storage.testWritable(c.path, logger_)) {
          failEntries(inst, task, kWriteTestFailed);
          return;
        }
        writeRoot = c.path;
      }
      if (task.StorageLayout == "stack") {
        Status st = isRemoteKind(d.Kind) ? RemoteStackPrepare(d) : StackPrepare(writeRoot);
        if (!st) {
          logger_.Printf("  stack preparation failed for task {}: {}", task.TaskID,
                         st.error().Message());
          removeStaging(inst);
          failEntries(inst, task, "Stack preparation failed: " + st.error().Message());
          return;
        }
      }
    }
    if (task.DatabaseNames.empty()) {
      // Nothing to run and nothing to report; the staging folder is not needed.
      removeStaging(inst);
      return;
    }
    prepared_[inst] = task;
    busy_[inst] = stackStorages(task);
    for (const std::string& name : task.DatabaseNames) {
      pending_.push_back(taskQueueItem{inst, task, name, writeRoot, needsPush});
    }
  }

  void removeStaging(int inst) {
    auto it = staging_.find(inst);
    if (it == staging_.end()) return;
    (void)RemoveTree(it->second);
    staging_.erase(it);
  }

  void failEntries(int inst, const Task& task, const std::string& message) {
    for (const std::string& name : task.DatabaseNames) {
      AgentReportItem item;
      item.Status = "failed";
      item.ErrorMessage = message;
      sendDatabaseReport(client_, logger_, name, task, std::move(item), clock_);
    }
    remaining_[inst] = 0;
  }

  bool prepareMultiTargets(Task& task, std::string& staging) {
    std::vector<Target> usable;
    for (Target& target : task.Targets) {
      Destination& d = target.Destination;
      if (!isKnownKind(d.Kind)) {
        reportTargetFailure(unknownKindText(d.Kind), task, target);
        continue;
      }
      if (isRemoteKind(d.Kind)) {
        if (auto st = deps_.storage.rcloneTestWritable(d); !st) {
          reportTargetFailure("Destination unreachable: " + st.error().Message(), task, target);
          continue;
        }
      } else {
        destinations::ConnectResult c = deps_.storage.connect(d);
        if (!c.ok) {
          reportTargetFailure("Destination unreachable: " + c.error.value_or(""), task, target);
          continue;
        }
        if (!deps_.storage.testWritable(c.path, logger_)) {
          reportTargetFailure(kWriteTestFailed, task, target);
          continue;
        }
        target.ResolvedPath = c.path;
        d.UNCPath = c.path;
      }
      if (task.StorageLayout == "stack") {
        Status st =
            isRemoteKind(d.Kind) ? RemoteStackPrepare(d) : StackPrepare(target.ResolvedPath);
        if (!st) {
          reportTargetFailure("Stack preparation failed: " + st.error().Message(), task, target);
          continue;
        }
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
    staging = *root;
    return true;
  }

  void reportTargetFailure(const std::string& message, const Task& task, const Target& target) {
    logger_.Printf("Task {}: storage {} unusable: {}", task.TaskID, target.DestinationID, message);
    for (const std::string& name : task.DatabaseNames) {
      AgentReportItem item;
      item.DatabaseName = name;
      item.Status = "failed";
      item.ErrorMessage = message;
      if (auto st = protocol::Report(client_, task.TaskID, target.RunIDs, {item}, {}, false, clock_);
          !st) {
        logger_.Printf("  [{}] failed to send report: {}", name, st.error().Message());
      }
    }
  }

  const QueueDeps& deps_;
  const APIClient& client_;
  Log& logger_;
  Clock& clock_;
  std::shared_ptr<Wakeup> wake_;
  EngineContext ctx_;
  TimePoint lastHeartbeat_{};

  std::vector<Task> taskList_;
  std::map<int, int> remaining_;
  std::map<int, std::string> staging_;
  std::map<int, std::vector<AgentReportItem>> held_;
  std::map<int, Task> prepared_;
  // Stack storages of the tasks taken in and not yet closed, and the tasks waiting for them.
  std::map<int, std::set<std::string>> busy_;
  std::vector<int> deferred_;
  std::deque<taskQueueItem> pending_;
  std::vector<activeJob> active_;
};

}  // namespace

void runTaskQueue(const QueueDeps& deps, const Config& config, const APIClient& client,
                  Log& logger, std::vector<Task> tasks, int limit) {
  TaskQueueRun run(deps, config, client, logger);
  run.Run(std::move(tasks), limit);
}

}  // namespace cvagent::tasks
