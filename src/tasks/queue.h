#pragma once
// The task queue: runs backup tasks unit by unit within the concurrency limit, reports each
// unit, and runs each task's closing work after its last unit.

#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/process.h"
#include "destinations/destination.h"
#include "protocol/api.h"
#include "protocol/types.h"
#include "tasks/engine.h"

namespace cvagent::tasks {

// The storage steps of preparation; tests replace them.
struct StorageOps {
  std::function<destinations::ConnectResult(const Env&, const protocol::Destination&)> connect;
  std::function<bool(const Env&, const std::string& path)> testWritable;
  std::function<Status(const Env&, const protocol::Destination&)> rcloneTestWritable;
  std::function<Result<std::string>()> stagingRoot;
  // The names in a remote storage's folder, so copies never take a name already there.
  std::function<Result<std::vector<std::string>>(const Env&, const protocol::Destination&,
                                                 const std::string& folder)>
      remoteNames;
};
StorageOps RealStorageOps();

// The intake's side of the queue (it lives above this layer).
struct IntakeHooks {
  std::function<std::vector<protocol::Task>()> takePending;
  std::function<void(const std::vector<protocol::Task>&, bool)> markInProgress;
  // The newest check-in's limit; 0 or less keeps the previous pass's limit.
  std::function<int32_t()> currentLimit;
};

struct QueueDeps {
  Engines engines;
  IntakeHooks intake;
  StorageOps storage = RealStorageOps();
};

// Runs until nothing is queued or running; also takes tasks submitted meanwhile. Unmarks
// the run ids of every task it took on every way out. The environment's client receives
// the reports and heartbeats and must be set.
void runTaskQueue(const QueueDeps& deps, const Config& config, const Env& env,
                  std::vector<protocol::Task> tasks, int limit);

}  // namespace cvagent::tasks
