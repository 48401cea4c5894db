#include "tasks/extcmd.h"

#include "common/background.h"
#include "protocol/messages.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {

ExtCmdResult runExternalCommandWithHeartbeatInput(const Env& env, const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  const std::string& activity,
                                                  const ExtCmdOptions& options) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.commandLine = options.commandLine;
  spec.env = options.env;
  spec.stdinText = input;
  spec.output = OutputMode::kCombined;
  spec.timeout = options.limit;
  spec.cancel = options.cancel;

  ProcessResult r = protocol::RunToolWithHeartbeat(env, spec, activity);

  ExtCmdResult out;
  out.timedOut = r.timedOut;
  if (!r.started) {
    out.error = r.error ? *r.error : Error("the program could not be started");
    return out;
  }
  out.output = std::move(r.out);
  if (r.timedOut || r.cancelled) {
    // A killed tool ends with exit code 1, whatever the platform says about the signal.
    Error e("exit status 1");
    if (r.timedOut) e.WithDetail(TimeoutDetail{});
    out.error = std::move(e);
  } else if (r.error) {
    out.error = *r.error;
  }
  return out;
}

}  // namespace cvagent::tasks
