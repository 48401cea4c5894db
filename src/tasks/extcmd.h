#pragma once
// Runs one external tool to its end while posting a heartbeat every 20 seconds, for steps
// whose run time grows with the data (encrypting, compressing, unpacking, restoring). What
// the tool prints streams into a private tool log; only its two ends come back.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/process.h"
#include "common/progress.h"
#include "protocol/api.h"
#include "protocol/env.h"

namespace cvagent::tasks {

struct ExtCmdResult {
  // What the tool wrote to standard output and standard error, in order (standard error alone
  // with `onStdout`): decoded, trimmed and bounded (see BoundedFileText); a cut text names the
  // tool log that holds all of it.
  std::string output;
  // Absent on exit code 0; the start error, "exit status N", or "exit status 1" for a
  // tool killed at its deadline or on `cancel`.
  std::optional<Error> error;
  bool timedOut = false;
};

struct ExtCmdOptions {
  Duration limit = std::chrono::hours(48);
  Event* cancel = nullptr;
  std::vector<std::pair<std::string, std::string>> env;
  CommandLineRule commandLine = CommandLineRule::kStandard;  // kSevenZip for every 7-Zip run
  std::string toolName = "the tool";  // for the note in a cut text ("7-Zip", "pg_restore")
  // Set: standard output goes only to this reader (a tool's progress lines) and is never
  // kept; the returned text is standard error alone.
  std::function<void(std::string_view)> onStdout;
  // Shown after the activity in the heartbeats while the tool runs (optional).
  Progress* progress = nullptr;
};

ExtCmdResult runExternalCommandWithHeartbeatInput(const Env& env, const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  const std::string& activity,
                                                  const ExtCmdOptions& options = {});

}  // namespace cvagent::tasks
