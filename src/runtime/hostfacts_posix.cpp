// Linux stand-ins for the Windows host facts: os-release and the kernel release for the
// version text, /proc for processor times and memory.

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "runtime/hostfacts.h"

namespace cvagent::runtime {
namespace {

std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string GetOsVersionString() {
  std::string name;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto content = ReadFile(path)) {
      name = parseOsReleasePrettyName(*content);
      if (!name.empty()) break;
    }
  }
  if (name.empty()) name = "Linux";
  struct utsname u {};
  if (uname(&u) != 0) return name;
  return name + " (kernel " + u.release + ")";
}

std::optional<CpuTimes> getSystemTimes() {
  auto content = ReadFile("/proc/stat");
  if (!content) return std::nullopt;
  return parseProcStat(*content);
}

std::optional<MemoryStatus> getMemoryStatus() {
  auto content = ReadFile("/proc/meminfo");
  if (!content) return std::nullopt;
  return parseMeminfo(*content);
}

}  // namespace cvagent::runtime
