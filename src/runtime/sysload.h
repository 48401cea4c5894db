#pragma once
// The processor load since the previous check-in and the physical memory, as the check-in
// tells them to the server. Best-effort: a reading that fails is marked invalid.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace cvagent::runtime {


// Whole-system processor time in 100-nanosecond units (Windows) or clock ticks (Linux).
// Kernel time includes idle time, as Windows reports it.
struct CpuTimes {
  uint64_t Idle = 0;
  uint64_t Kernel = 0;
  uint64_t User = 0;
};

struct MemoryStatus {
  int64_t TotalMB = 0;
  int64_t AvailableMB = 0;
};

struct SystemLoadInfo {
  int CPUUsagePercent = 0;
  bool CPUValid = false;
  int64_t MemoryTotalMB = 0;
  int64_t MemoryAvailableMB = 0;
  bool MemoryValid = false;
};

// The load between consecutive calls, from whatever counters the sources read.
class SystemLoadSampler {
 public:
  using TimesSource = std::function<std::optional<CpuTimes>()>;
  using MemorySource = std::function<std::optional<MemoryStatus>()>;

  SystemLoadSampler(TimesSource times, MemorySource memory);

  // The first call (and any call after which no earlier sample exists) has no valid load.
  SystemLoadInfo Sample();

 private:
  TimesSource times_;
  MemorySource memory_;
  std::mutex mu_;
  bool havePrevious_ = false;
  CpuTimes previous_;
};

// Load share of non-idle time between two samples, in whole percent; none when no time
// passed between them.
std::optional<int> cpuLoadPercent(const CpuTimes& previous, const CpuTimes& current);

// The process-wide sampler over this machine's counters.
SystemLoadInfo GetSystemLoadInfo();

// Platform readings (GetSystemTimes / GlobalMemoryStatusEx, or /proc on Linux).
std::optional<CpuTimes> getSystemTimes();
std::optional<MemoryStatus> getMemoryStatus();

// Linux counter files, parsed: the "cpu" line of /proc/stat, MemTotal and MemAvailable
// of /proc/meminfo.
std::optional<CpuTimes> parseProcStat(std::string_view content);
std::optional<MemoryStatus> parseMeminfo(std::string_view content);

}  // namespace cvagent::runtime
