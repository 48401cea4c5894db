#pragma once
// Shared between process.cpp and the platform runners; not for other callers.

#include <chrono>
#include <optional>
#include <string>

#include "common/process.h"

namespace cvagent::process_detail {

// How often a cancel signal is looked at while a child runs.
inline constexpr std::chrono::milliseconds kCancelPoll{50};

// What a platform does for one running child; the shared loop below decides when.
class RunningChild {
 public:
  virtual ~RunningChild() = default;
  // Waits up to `wait` (none: without limit) for the child's end or for its pipes, and
  // serves them. True once the child has ended.
  virtual bool WaitAndServe(std::optional<std::chrono::milliseconds> wait) = 0;
  // Kills the child and everything it started.
  virtual void Kill() = 0;
};

// Serves `child` until it has ended, killing it when `spec.cancel` is raised or its
// deadline passes (and marking `r` cancelled or timed out). Returns whether it was killed.
bool SuperviseChild(const ProcessSpec& spec, RunningChild& child, ProcessResult& r);

// Runs the child on this platform.
ProcessResult RunChild(const ProcessSpec& spec);

// exec: "prog": reason
Error StartError(const std::string& program, const std::string& reason);

// Fills `error` from the outcome: "exit status N", or `killText` when the runner killed
// the child (marked as a time-out when the deadline passed).
void SetOutcome(ProcessResult& r, bool killedByUs, const std::string& killText);

}  // namespace cvagent::process_detail
