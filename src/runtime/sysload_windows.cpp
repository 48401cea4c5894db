/*
 * Reads the processor times and physical memory through the Win32 API, turning a failed call into
 * an empty result.
 */
#include <windows.h>

#include "runtime/sysload.h"

namespace cvagent::runtime {
namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 1 and low 5 give 4294967301.
uint64_t toUint64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

std::optional<CpuTimes> getSystemTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return CpuTimes{toUint64(idle), toUint64(kernel), toUint64(user)};
}

std::optional<MemoryStatus> getMemoryStatus() {
  MEMORYSTATUSEX status{};
  // The call fails unless the structure's size is filled in first.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return MemoryStatus{static_cast<int64_t>(status.ullTotalPhys >> 20),
                      static_cast<int64_t>(status.ullAvailPhys >> 20)};
}

}  // namespace cvagent::runtime
