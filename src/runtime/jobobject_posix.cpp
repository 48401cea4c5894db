#include "runtime/jobobject.h"

namespace cvagent::runtime {

// Children already die with the agent through PR_SET_PDEATHSIG.
void attachChildProcessesToAgent(Log&) {}

}  // namespace cvagent::runtime
