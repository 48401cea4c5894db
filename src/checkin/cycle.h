#pragma once
// One turn of the agent loop: describe the host, check in, send queued reports, apply the
// server's settings and hand out the work. It never waits for the work it hands out.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/config.h"
#include "common/error.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/reportqueue.h"
#include "protocol/types.h"

namespace cvagent::checkin {

inline const std::vector<std::string> agentFeatures = {"stack_after_success",
                                                       "in_progress_report", "mssql"};

// What the host says about itself this cycle; absent values are left out of the check-in.
struct HostFacts {
  std::string OsVersion;
  std::optional<std::string> PgDumpVersion;
  std::optional<int64_t> CPUUsagePercent;
  std::optional<int64_t> MemoryTotalMB;
  std::optional<int64_t> MemoryAvailableMB;
};

// The workers behind each kind of order. An empty one means this build cannot run that
// kind yet: the order is logged plainly and nothing is reported.
struct CheckWorkers {
  std::function<void(const protocol::DestinationTest&)> destinationTest;
  std::function<void(const protocol::SizeCheck&)> sizeCheck;
  std::function<void(const protocol::SpeedTest&)> speedTest;
  std::function<void(const protocol::ServerCheck&)> serverCheck;
  std::function<void(const protocol::RestoreTargetCheck&)> targetCheck;
  std::function<void(const protocol::RestoreJob&)> restore;
};

// How long a cycle waits for its flush of the queued reports before it goes on beside it.
inline constexpr Duration kFlushWait = std::chrono::seconds(2);

struct CycleContext {
  const Config& config;
  // Its client posts the check-in and must be set.
  Env env;
  std::function<HostFacts(const Config&, const Env&)> gatherHostFacts;
  CheckWorkers workers;
  int64_t cpuCores = 1;
};

// The only error returned is the check-in's own.
Status runCheckinCycle(CycleContext& ctx);

}  // namespace cvagent::checkin
