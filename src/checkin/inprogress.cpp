/*
 * Keeps the process-wide record of runs and restores under way, feeds backup tasks to a single
 * background runner and limits how many restores run at once. submitTasks marks the run ids, then
 * either parks the tasks for the active runner or starts one, whose thread goes on until the
 * pending list is empty. inProgressIDs joins the marked ids with those found in report files still
 * queued on disk. Each of the three mutexes guards its own group of state, and no code here holds
 * two of them together.
 */
#include "checkin/inprogress.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "common/background.h"
#include "common/fs.h"
#include "common/paths.h"
#include "protocol/reportqueue.h"

namespace cvagent::checkin {

namespace fs = std::filesystem;

std::atomic<int32_t> currentConcurrencyLimit{0};

namespace {

std::mutex inProgressMu;
// Sets, not counters: an id marked twice is held once, and a single unmark removes it.
std::set<int64_t> runningRunIDs;
std::set<int64_t> runningRestoreIDs;

// Guards the three variables below. Tasks are parked only while queueRunnerActive is true, tested
// under this same lock, so a parked task has a runner to pick it up.
std::mutex queueMu;
std::vector<Task> pendingTasks;
bool queueRunnerActive = false;
TaskQueueRunner taskQueueRunner;

std::mutex restoreMu;
std::condition_variable restoreWake;
int restoreSlotsInUse = 0;
int restoreSlotWaiters = 0;  // callers blocked for a slot, for tests

// A task carries run ids of its own and per target; both must be visited, or some runs would stay
// marked or never be listed.
void forEachRunID(const Task& t, const std::function<void(int64_t)>& fn) {
  for (const auto& [_, id] : t.RunIDs) fn(id);
  for (const auto& target : t.Targets) {
    for (const auto& [_, id] : target.RunIDs) fn(id);
  }
}

}  // namespace

void markTasksInProgress(const std::vector<Task>& tasks, bool flag) {
  std::lock_guard<std::mutex> g(inProgressMu);
  for (const Task& t : tasks) {
    forEachRunID(t, [&](int64_t id) {
      if (flag) {
        runningRunIDs.insert(id);
      } else {
        runningRunIDs.erase(id);
      }
    });
  }
}

void markRestoreInProgress(int64_t restoreID, bool flag) {
  std::lock_guard<std::mutex> g(inProgressMu);
  if (flag) {
    runningRestoreIDs.insert(restoreID);
  } else {
    runningRestoreIDs.erase(restoreID);
  }
}

InProgress inProgressIDs() {
  // Copied under the lock and completed from disk without it, so slow file reads do not block
  // marking. The sets also drop duplicates: marked runs 7 and 9 plus a queued report with 9 and 12
  // give 7, 9, 12.
  std::set<int64_t> runs, restores;
  {
    std::lock_guard<std::mutex> g(inProgressMu);
    runs = runningRunIDs;
    restores = runningRestoreIDs;
  }
  // Reports still queued on disk are unfinished work for the server. Files may vanish
  // under us while a flush runs; that only means they were delivered.
  std::error_code ec;
  const std::string dir = protocol::pendingReportsDir();
  fs::directory_iterator it(FsPath(dir), ec);
  // If the directory cannot be opened, the marked ids alone are the answer.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = PathText(it->path().filename());
      // The length test comes first because name.size() - 5 would wrap around for a shorter name.
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      auto data = protocol::readQueueFile(paths::Join(dir, name));
      if (!data) continue;
      // Only what the flush would send counts.
      auto report = protocol::checkPendingReport(*data);
      if (!report) continue;
      auto view = protocol::FromJson<protocol::InProgressView>(report->Report.Body);
      if (!view) continue;
      for (const auto& [_, id] : view->RunIDs) runs.insert(id);
      // Zero stands for a report that belongs to no restore.
      if (view->RestoreID != 0) restores.insert(view->RestoreID);
    }
  }
  return InProgress{{runs.begin(), runs.end()}, {restores.begin(), restores.end()}};
}

void SetTaskQueueRunner(TaskQueueRunner runner) {
  std::lock_guard<std::mutex> g(queueMu);
  taskQueueRunner = std::move(runner);
}

std::vector<Task> takePendingTasks() {
  std::lock_guard<std::mutex> g(queueMu);
  std::vector<Task> out;
  // Takes the whole list in one swap under the lock, so a parked task goes either to this caller
  // or to the runner's loop, never to both.
  out.swap(pendingTasks);
  return out;
}

void submitTasks(const Config& config, const Env& env, const std::vector<Task>& tasks, int limit) {
  Log& logger = env.log;
  // Marked before the tasks can reach a runner; marking afterwards could put back ids that a quick
  // runner had already unmarked.
  markTasksInProgress(tasks, true);
  // Updated even when the tasks are only parked, whereas the `limit` argument of a running queue
  // stays the one it was started with.
  currentConcurrencyLimit.store(limit);
  TaskQueueRunner runner;
  bool parked = false;
  {
    std::lock_guard<std::mutex> g(queueMu);
    if (!taskQueueRunner) {
      // Nothing here can run them: say so instead of holding them as if in progress.
    } else if (queueRunnerActive) {
      pendingTasks.insert(pendingTasks.end(), tasks.begin(), tasks.end());
      parked = true;
    } else {
      queueRunnerActive = true;
      runner = taskQueueRunner;
    }
  }
  // Logged after the queue lock: the logger's lock is always the innermost.
  if (parked) {
    logger.Printf("{} task(s) added to the running queue", tasks.size());
    return;
  }
  if (!runner) {
    markTasksInProgress(tasks, false);
    for (const Task& t : tasks) {
      logger.Printf("Task {}: not started - this agent build cannot run backup tasks yet",
                    t.TaskID);
    }
    return;
  }
  // The thread outlives this call: tasks and env are copied, but config and the log are held by
  // reference and must outlive it.
  Status started = StartDetached([&config, env, &logger, tasks, limit, runner] {
    try {
      std::vector<Task> batch = tasks;
      while (true) {
        runner(config, env, std::move(batch), limit);
        // The empty test and the clearing of the flag share one lock. A submit that comes just
        // before is seen here as pending work; one that comes just after finds the flag false and
        // starts a new runner. Split apart, tasks could be parked with nobody left to run them.
        std::lock_guard<std::mutex> g(queueMu);
        if (pendingTasks.empty()) {
          queueRunnerActive = false;
          return;
        }
        batch.clear();
        batch.swap(pendingTasks);
      }
    } catch (...) {
      logger.Printf("Task queue panic (recovered): {}", DescribeCurrentException());
      std::vector<Task> dropped;
      {
        std::lock_guard<std::mutex> g(queueMu);
        queueRunnerActive = false;
        dropped.swap(pendingTasks);
      }
      // Nobody will run the parked tasks: they must not stay listed as in progress.
      markTasksInProgress(dropped, false);
    }
  });
  if (!started) {
    // No runner exists after all: let the next check-in start one and hand the tasks out
    // again instead of listing them as in progress forever.
    std::vector<Task> stranded;
    {
      // Another submit may have parked tasks since the flag was set above, so these are taken back
      // together with this call's own.
      std::lock_guard<std::mutex> g(queueMu);
      queueRunnerActive = false;
      stranded.swap(pendingTasks);
    }
    markTasksInProgress(tasks, false);
    markTasksInProgress(stranded, false);
    logger.Printf("Task queue not started: {}", started.error().Message());
  }
}

std::function<void()> acquireRestoreSlot(int limit) {
  const int slots = std::max(limit, 1);
  std::unique_lock<std::mutex> lock(restoreMu);
  ++restoreSlotWaiters;
  // Each waiter tests its own limit: with 2 slots in use, a caller with limit 2 waits while one
  // with limit 3 goes straight in. A limit of 0 or less counts as 1, so a restore can still
  // proceed.
  restoreWake.wait(lock, [&] { return restoreSlotsInUse < slots; });
  --restoreSlotWaiters;
  ++restoreSlotsInUse;
  // Must be called exactly once for each slot, as each call lowers the count. It wakes all waiters
  // because their limits may differ, and a single one woken might still have to wait.
  return [] {
    std::lock_guard<std::mutex> g(restoreMu);
    --restoreSlotsInUse;
    restoreWake.notify_all();
  };
}

int restoreSlotWaitersForTest() {
  std::lock_guard<std::mutex> g(restoreMu);
  return restoreSlotWaiters;
}

bool queueRunnerActiveForTest() {
  std::lock_guard<std::mutex> g(queueMu);
  return queueRunnerActive;
}

void resetInProgressForTest() {
  {
    std::lock_guard<std::mutex> g(inProgressMu);
    runningRunIDs.clear();
    runningRestoreIDs.clear();
  }
  std::lock_guard<std::mutex> g(queueMu);
  pendingTasks.clear();
  queueRunnerActive = false;
  currentConcurrencyLimit.store(0);
}

}  // namespace cvagent::checkin
