#include "tasks/extcmd.h"

#include "common/background.h"
#include "common/tooloutput.h"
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
  spec.timeout = options.limit;
  spec.cancel = options.cancel;
  // Without a log file the output is held in memory, and only the message is bounded.
  const bool stdoutRead = static_cast<bool>(options.onStdout);
  Result<std::string> log = NewToolLog();
  if (log) {
    spec.output = stdoutRead ? OutputMode::kErrToFile : OutputMode::kFile;
    spec.outputFile = *log;
  } else {
    spec.output = stdoutRead ? OutputMode::kSeparate : OutputMode::kCombined;
    env.log.Printf("The output of {} is held in memory: {}", options.toolName,
                   log.error().Message());
  }
  // Without the log both streams reach the reader; it takes only progress lines from them.
  if (stdoutRead) spec.onOutput = options.onStdout;

  ProcessResult r = protocol::RunToolWithHeartbeat(env, spec, activity, options.progress);
  const std::string text = log ? TakeToolLog(*log, options.toolName)
                               : BoundedToolText(stdoutRead ? r.err : r.out, options.toolName);

  ExtCmdResult out;
  out.timedOut = r.timedOut;
  if (!r.started) {
    out.error = r.error ? *r.error : Error("the program could not be started");
    return out;
  }
  out.output = text;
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
