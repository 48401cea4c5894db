#pragma once
// Child processes: a program and its arguments (never a shell), extra environment, a
// working folder, standard input from a text or the null device, captured output and a
// deadline after which the child and its own children are killed.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace cvagent {

enum class OutputMode {
  kSeparate,  // stdout into `out`, stderr into `err`
  kCombined,  // both streams into `out`, in the order they were written
  kFile,      // both streams appended to `outputFile`
  kDiscard,
};

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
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
};

struct ProcessResult {
  // -1 when unknown (not started, killed, or lost).
  int exitCode = -1;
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

// The seam for everything that runs programs; tests substitute their own.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const ProcessSpec& spec) = 0;
};

ProcessRunner& RealProcessRunner();

// Convenience for RealProcessRunner().Run(spec).
ProcessResult RunProcess(const ProcessSpec& spec);

// Writing to a closed pipe (a child that stopped reading, a console or service log whose
// reader went away) gives an error instead of ending the agent. Called first thing at start;
// nothing to do on Windows. Children get the default behaviour back.
void IgnoreBrokenPipeSignal();

// Windows only: the job object every child joins before it runs (set once at start-up).
void SetAgentJobHandle(void* job);

}  // namespace cvagent
