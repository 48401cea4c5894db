#pragma once
// Finds a running process by its command line in /proc, to look at what it was given.

#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"

namespace cvagent::test {

struct SeenProcess {
  std::string cmdline;  // arguments separated by NUL, as /proc gives them
  std::string environ;  // NAME=value entries separated by NUL
};

// Looks every 20 ms, for at most `within`, for a process whose command line holds every one
// of `words`.
std::optional<SeenProcess> WatchForProcess(const std::vector<std::string>& words, Duration within);

}  // namespace cvagent::test
