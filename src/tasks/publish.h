#pragma once
// The last step of every engine: bring a finished, verified copy to its storage or storages
// and build the unit's result.

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/digest.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "tasks/output.h"

namespace cvagent::tasks {

struct PublishRequest {
  std::string label;  // database name or source path, for log lines
  OutputPlan plan;
  // The copy to publish and its place below the storage; these differ from the plan's once
  // the copy was encrypted or compressed into an archive beside it.
  std::string localPath;
  std::string relPath;
  bool isFile = true;
  bool needsPush = false;
  int64_t size = 0;
  protocol::Task task;
  std::optional<std::string> warningSummary;
  std::optional<int64_t> exitCode;
  // The copy's digest when the engine took it while making the copy; otherwise it is taken
  // in the pass that publishes it.
  std::optional<CopyDigest> digest;
  // Start of the failure text for a single remote storage ("Dump succeeded locally, ...").
  std::string pushFailure = "Dump succeeded locally, but publishing to destination failed: ";
};

// The failed result of the unit named `label`.
protocol::AgentReportItem FailedResult(const std::string& label, std::optional<std::string> message,
                                       std::optional<int64_t> exitCode = std::nullopt);

// Never fails as a whole: failures are in the result. The local copy is gone afterwards
// unless it now is the stored copy. Every copy is checked where it landed; one that differs
// from what was written is removed and its storage failed.
protocol::AgentReportItem PublishOutput(const Env& env, const PublishRequest& request);

}  // namespace cvagent::tasks
