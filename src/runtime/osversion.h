#pragma once
// The operating system's name and version as the check-in tells it to the server.
// Best-effort: never empty.

#include <string>
#include <string_view>

#include "common/process.h"

namespace cvagent::runtime {

// Windows: the product name and build from the registry (read through `runner`), "Windows
// (version unknown)" when the name cannot be read. Linux: the os-release name and the kernel
// release. Never empty.
std::string GetOsVersionString(ProcessRunner& runner);

// A registry value as `reg query` prints it; empty when it cannot be read.
std::string readRegistryValue(const std::string& key, const std::string& name,
                              ProcessRunner& runner);

// The value in `reg query` output (already decoded to UTF-8); empty when no line has one.
std::string parseRegistryOutput(std::string_view output);

// The Windows text built from ProductName and CurrentBuildNumber (each possibly empty).
std::string formatWindowsVersion(const std::string& productName, const std::string& build);

// The Windows text read through `runner` (the registry tool).
std::string windowsVersionString(ProcessRunner& runner);

// PRETTY_NAME of an os-release file's content, without quotes; empty when missing.
std::string parseOsReleasePrettyName(std::string_view content);

}  // namespace cvagent::runtime
