#pragma once
// The version of the configured pg_dump, reported with every check-in.

#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace cvagent::runtime {

// Time allowed for `pg_dump --version` before it is killed.
inline constexpr std::chrono::seconds kPgDumpVersionTimeout{15};

// The version number in pg_dump's --version output (such as "16.2" or "17beta1"); for
// output of another form its last word; empty for empty output.
std::string parsePgDumpVersion(std::string_view output);

// Runs `path --version`; none when it cannot be run, fails, is killed or says nothing.
std::optional<std::string> GetPgDumpVersion(const std::string& path, ProcessRunner& runner);

}  // namespace cvagent::runtime
