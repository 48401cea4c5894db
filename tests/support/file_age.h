#pragma once
// Backdates a file or folder, for tests of clean-ups that go by age.

#include <string>

#include "common/clock.h"

namespace cvagent::test {

// Sets the last-write time of `path` (a file or a folder) to `by` before now.
void Backdate(const std::string& path, Duration by);

}  // namespace cvagent::test
