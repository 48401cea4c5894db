#pragma once
// The agent's stop (a service stop, SIGTERM, SIGINT or SIGHUP): once the loop has ended,
// the child processes running at that moment are killed, so that the work waiting on them
// unwinds and cleans up after itself (a verification database dropped, a staging folder
// removed, a partial copy deleted). The process then waits a bounded time for that clean-up
// before it ends.

#include <cstddef>

#include "common/clock.h"

namespace cvagent {

// Marks the agent as stopping and kills every child process running now. Children started
// afterwards (the clean-up's own) run as usual.
void BeginAgentStop();
bool AgentStopping();

// Held by work whose clean-up should finish before the process ends.
class StopCleanupGuard {
 public:
  StopCleanupGuard();
  ~StopCleanupGuard();
  StopCleanupGuard(const StopCleanupGuard&) = delete;
  StopCleanupGuard& operator=(const StopCleanupGuard&) = delete;
};

// Waits on `clock` until no StopCleanupGuard is held or `limit` has passed; true when none
// is held.
bool WaitForStopCleanup(Clock& clock, Duration limit);

// Tests only: forgets an earlier BeginAgentStop.
void ResetAgentStopForTest();

namespace stop_detail {
// The process runner registers the kill event of each child it runs. False (and nothing
// registered) once the agent is stopping.
bool RegisterChild(Event* kill);
void UnregisterChild(Event* kill);
}  // namespace stop_detail

}  // namespace cvagent
