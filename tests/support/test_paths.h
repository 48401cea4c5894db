#pragma once
// Paths and process checks for tests that run real child processes on both platforms.

#include <chrono>
#include <string>

#include "common/paths.h"

namespace cvagent::testing {

// The child helper program as this test binary must name it (under Wine the Unix build
// path becomes a Z: path).
std::string ChildHelperPath();

// Whether the process with this id has ended (or is only left to be reaped), waiting up
// to `wait` for it.
bool ProcessGone(long pid, std::chrono::milliseconds wait);

// The error text of a child the runner killed (deadline or cancel) on this platform.
std::string KilledText();

// A folder below `base` whose path has at least `length` characters.
inline std::string LongFolder(const std::string& base, size_t length = 300) {
  std::string p = base;
  for (int i = 0; p.size() < length; ++i) {
    p = paths::Join(p, std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  return p;
}

}  // namespace cvagent::testing
