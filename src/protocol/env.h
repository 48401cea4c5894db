#pragma once
// Where time, child processes, the log and heartbeats come from. The agent builds one at start
// and hands it down to the engines, the check-in and the restores; a test builds its own from
// the parts it replaces.

#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"

namespace cvagent {

class APIClient;

struct Env {
  Clock& clock;
  ProcessRunner& runner;
  Log& log;
  // The management server: heartbeats while a long step runs, and reports. Null: neither.
  const APIClient* client = nullptr;

  // The same environment with another client (null: no heartbeats).
  Env WithClient(const APIClient* other) const { return Env{clock, runner, log, other}; }
};

// The real clock and process runner.
inline Env SystemEnv(Log& log, const APIClient* client = nullptr) {
  return Env{SystemClock(), RealProcessRunner(), log, client};
}

}  // namespace cvagent
