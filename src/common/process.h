#pragma once
// Child processes: a program and its arguments (never a shell), extra environment, a
// working folder, standard input from a text or the null device, captured output and a
// deadline after which the child and its own children are killed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace cvagent {

enum class OutputMode {
  kSeparate,   // stdout into `out`, stderr into `err`
  kCombined,   // both streams into `out`, in the order they were written
  kFile,       // both streams appended to `outputFile`
  kErrToFile,  // stderr appended to `outputFile` as it comes, stdout to the null device
  kDiscard,
};

// How a Windows child's command line is written. Most programs split it by the C runtime's
// rules; 7-Zip splits it itself, where a double quote only switches quoting on and off and a
// backslash is always literal. POSIX passes the arguments as they are under either rule.
enum class CommandLineRule {
  kStandard,
  kSevenZip,
};

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  CommandLineRule commandLine = CommandLineRule::kStandard;
  // Added to (or replacing in) the agent's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string workDir;
  // Standard input; none means the null device.
  std::optional<std::string> stdinText;
  OutputMode output = OutputMode::kSeparate;
  std::string outputFile;
  std::optional<Duration> timeout;
  // Raised by the caller to kill the child early (optional).
  Event* cancel = nullptr;
  // Called once the child runs (after exec, or after the suspended child was resumed), on
  // the thread that runs it. Runners that cannot tell may skip it.
  std::function<void()> onStarted;
  // Called with each piece of the child's output as it is read from its pipes (kSeparate and
  // kCombined; both streams), on the thread that runs the child, while it runs: a tool's
  // progress lines. Must return quickly. The output is captured as well.
  std::function<void(std::string_view)> onOutput;
};

struct ProcessResult {
  // -1 when unknown (not started, killed, or lost).
  int exitCode = -1;
  // POSIX: the signal that ended the child, 0 when none did.
  int termSignal = 0;
  std::string out;
  std::string err;
  bool started = false;
  bool timedOut = false;
  bool cancelled = false;
  // Set when the run did not end with exit status 0: the start failure, "exit status N",
  // or the kill. Callers that know a deadline passed use `timedOut` for their own text.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

class RunningProcess;

// The seam for everything that runs programs; tests substitute their own.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the child to its end.
  virtual ProcessResult Run(const ProcessSpec& spec) = 0;

  // Starts the child and returns as soon as it runs; a child that could not be started
  // gives its start error here. `onEnd` runs on a background waiter once the child has
  // ended and its output is collected (before Wait() returns). The deadline and `cancel`
  // of `spec` still kill the child; `cancel` must outlive it. The default runs Run() on a
  // background thread and waits for `onStarted` (or the end). The runner must outlive the
  // child.
  virtual Result<std::shared_ptr<RunningProcess>> Start(
      ProcessSpec spec, std::function<void(const ProcessResult&)> onEnd = {});
};

// A child started by ProcessRunner::Start.
class RunningProcess {
 public:
  // True once the child ended and its outcome is available. Never blocks.
  bool Ended();
  // Blocks until the child ended; the outcome stays available afterwards.
  const ProcessResult& Wait();
  // Kills the child (and its own children) early; its outcome reports the kill.
  void Kill();

  // Used by runners.
  void SetOutcome(ProcessResult result);
  Event& KillEvent() { return kill_; }
  void SetKillTarget(Event* target) { killTarget_ = target; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  ProcessResult result_;
  Event kill_;
  Event* killTarget_ = &kill_;
};

ProcessRunner& RealProcessRunner();

// Why `arg` cannot reach a child of this platform unchanged as one argument under `rule`
// (a sentence part that never quotes the argument), or empty when it can. A child whose
// arguments are refused is not started.
std::string CommandLineRefusal(CommandLineRule rule, std::string_view arg);

// Convenience for RealProcessRunner().Run(spec).
ProcessResult RunProcess(const ProcessSpec& spec);

// Writing to a closed pipe (a child that stopped reading, a console or service log whose
// reader went away) gives an error instead of ending the agent. Called first thing at start;
// nothing to do on Windows. Children get the default behaviour back.
void IgnoreBrokenPipeSignal();

// Windows only: the job object every child joins before it runs (set once at start-up).
void SetAgentJobHandle(void* job);

}  // namespace cvagent
