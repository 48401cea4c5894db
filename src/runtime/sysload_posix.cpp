// The Linux readings of processor times and memory: /proc.

#include <fstream>
#include <sstream>

#include "runtime/sysload.h"

namespace cvagent::runtime {
namespace {

// Reads through the stream to the end instead of asking for the size first, because /proc files
// report a size of zero. None means the file could not be opened.
std::optional<std::string> readProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<CpuTimes> getSystemTimes() {
  auto content = readProcFile("/proc/stat");
  if (!content) return std::nullopt;
  return parseProcStat(*content);
}

// Without the file there is no reading; otherwise the parser decides whether the text yields one.
std::optional<MemoryStatus> getMemoryStatus() {
  auto content = readProcFile("/proc/meminfo");
  if (!content) return std::nullopt;
  return parseMeminfo(*content);
}

}  // namespace cvagent::runtime
