#pragma once
// What the agent holds: run ids and restore ids in progress (also those inside reports still
// waiting in the on-disk queue), the single task-queue runner with its pending list, and the
// restore slots.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/reportqueue.h"
#include "protocol/types.h"

namespace cvagent::checkin {

using protocol::Task;

void markTasksInProgress(const std::vector<Task>& tasks, bool flag);
void markRestoreInProgress(int64_t restoreID, bool flag);

struct InProgress {
  std::vector<int64_t> RunIDs;
  std::vector<int64_t> RestoreIDs;
};
InProgress inProgressIDs();

// The task queue's body: runs the tasks to their end (and the tasks it takes from the
// pending list meanwhile), and unmarks the run ids of every task it took.
using TaskQueueRunner =
    std::function<void(const Config&, const Env&, std::vector<Task>, int limit)>;
// Installed once at start-up.
void SetTaskQueueRunner(TaskQueueRunner runner);

void submitTasks(const Config& config, const Env& env, const std::vector<Task>& tasks, int limit);
std::vector<Task> takePendingTasks();

// The latest check-in's effective limit; 0 until the first submit.
extern std::atomic<int32_t> currentConcurrencyLimit;

// Waits for a restore slot; the returned function gives it back.
std::function<void()> acquireRestoreSlot(int limit);

// Test support: whether a runner is active, and a reset of all process-wide state.
bool queueRunnerActiveForTest();
void resetInProgressForTest();
// Test support: how many callers wait in acquireRestoreSlot now.
int restoreSlotWaitersForTest();

}  // namespace cvagent::checkin
