#pragma once
// Paths and process checks for tests that run real child processes on both platforms.

#include <chrono>
#include <string>

namespace cvagent::testing {

// The child helper program as this test binary must name it (under Wine the Unix build
// path becomes a Z: path).
std::string ChildHelperPath();

// Whether the process with this id has ended (or is only left to be reaped), waiting up
// to `wait` for it.
bool ProcessGone(long pid, std::chrono::milliseconds wait);

// The error text of a child the runner killed (deadline or cancel) on this platform.
std::string KilledText();

}  // namespace cvagent::testing
