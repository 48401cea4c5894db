#pragma once
// Shared between process.cpp and the platform runners; not for other callers.

#include <string>

#include "common/process.h"

namespace cvagent::process_detail {

// Runs the child on this platform.
ProcessResult RunChild(const ProcessSpec& spec);

// exec: "prog": reason
Error StartError(const std::string& program, const std::string& reason);

// Fills `error` from the outcome: "exit status N", or `killText` when the runner killed
// the child (marked as a time-out when the deadline passed).
void SetOutcome(ProcessResult& r, bool killedByUs, const std::string& killText);

}  // namespace cvagent::process_detail
