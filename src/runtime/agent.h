#pragma once
// Start-up and the agent loop.

#include <functional>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "tasks/engine.h"
#include "checkin/cycle.h"
#include "common/log.h"
#include "runtime/config_file.h"
#include "runtime/service_host.h"

namespace cvagent::runtime {

// One check-in cycle; injected so tests can drive the loop without a server.
using CheckinCycle = std::function<Status()>;

// Runs one cycle and absorbs its error or fault, so the loop always goes on.
void runCheckinCycleSafely(const CheckinCycle& cycle, Log& logger);

// Runs cycles `intervalSec` apart (counted from each cycle's end) until `stop` is raised;
// without a stop signal it never returns.
void runAgentLoop(int64_t intervalSec, const CheckinCycle& cycle, Log& logger, Event* stop,
                  Clock& clock);

// This host's facts for one check-in.
checkin::HostFacts GatherHostFacts(const Config& config, const Env& env);
int64_t CountCPUCores();

// The backup engines this build runs, and the task queue that runs them behind the intake.
tasks::Engines BackupEngines();
void InstallTaskQueue();

// After the loop has ended on a stop: kills the child processes of running work and waits
// at most `limit` for that work to clean up (a restore drops its verification database and
// removes its staging folder). What is left then is cleaned up at the next start.
inline constexpr Duration kStopCleanupLimit = std::chrono::seconds(10);
void finishRunningWork(Log& logger, Clock& clock, Duration limit = kStopCleanupLimit);

// The start-up clean-up of what an earlier run left behind: staging folders, verification
// databases (both only when no other agent runs with the same work area) and shadow copies.
std::vector<StartupStep> StartupCleanup(const Config& config, const Env& env);

// The program's entry: returns the process exit status.
int AgentMain(int argc, char** argv);

}  // namespace cvagent::runtime
