#pragma once
// Child processes end with the agent, however it ends.

#include "common/log.h"

namespace cvagent::runtime {

// Puts the agent into a job object so its child processes die with it (Windows); Linux
// children already die with it through PR_SET_PDEATHSIG.
void attachChildProcessesToAgent(Log& logger);

}  // namespace cvagent::runtime
