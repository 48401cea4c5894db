#pragma once
// A small file system of its own for a test: a tmpfs of a given size, mounted in a mount
// namespace that only a child process sees, so nothing on the machine changes.

#include <cstdint>
#include <functional>
#include <string>

namespace cvagent::test {

// Forks; the child gets a private mount namespace with a tmpfs of `bytes` at `where` (an
// existing folder) and runs `body`. Returns "" when the child ran `body` without a gtest
// failure, else what went wrong; "skip: ..." when no such namespace can be made here. The
// child's failures are printed by the child itself.
std::string RunOnSmallVolume(const std::string& where, uint64_t bytes,
                             const std::function<void()>& body);

}  // namespace cvagent::test
