// Processor load between two check-ins and the parsing of Linux counter files. Kept apart
// from the platform readings so the arithmetic is tested everywhere.

#include <charconv>
#include <vector>

#include "runtime/sysload.h"

namespace cvagent::runtime {

std::optional<int> cpuLoadPercent(const CpuTimes& previous, const CpuTimes& current) {
  // Unsigned arithmetic: a counter that wrapped still gives the right difference.
  uint64_t total = (current.Kernel - previous.Kernel) + (current.User - previous.User);
  uint64_t idle = current.Idle - previous.Idle;
  if (total == 0) return std::nullopt;
  // Counters read at slightly different moments can show more idle than total time;
  // that is an idle machine, not a wrapped difference.
  if (idle > total) return 0;
  double load = static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
  return static_cast<int>(load);
}

SystemLoadSampler::SystemLoadSampler(TimesSource times, MemorySource memory)
    : times_(std::move(times)), memory_(std::move(memory)) {}

SystemLoadInfo SystemLoadSampler::Sample() {
  SystemLoadInfo info;
  if (std::optional<CpuTimes> now = times_()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (havePrevious_) {
      if (std::optional<int> load = cpuLoadPercent(previous_, *now)) {
        info.CPUUsagePercent = *load;
        info.CPUValid = true;
      }
    }
    previous_ = *now;
    havePrevious_ = true;
  }
  if (std::optional<MemoryStatus> mem = memory_()) {
    info.MemoryTotalMB = mem->TotalMB;
    info.MemoryAvailableMB = mem->AvailableMB;
    info.MemoryValid = true;
  }
  return info;
}

SystemLoadInfo GetSystemLoadInfo() {
  static SystemLoadSampler sampler(getSystemTimes, getMemoryStatus);
  return sampler.Sample();
}

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class F>
void ForEachLine(std::string_view content, F f) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    f(content.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace

std::optional<CpuTimes> parseProcStat(std::string_view content) {
  std::optional<CpuTimes> result;
  ForEachLine(content, [&](std::string_view line) {
    if (result) return;
    auto f = Fields(line);
    // cpu  user nice system idle iowait irq softirq steal ...
    if (f.empty() || f[0] != "cpu" || f.size() < 5) return;
    uint64_t v[8] = {};
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto n = ParseU64(f[i]);
      if (!n) return;
      v[i - 1] = *n;
    }
    CpuTimes t;
    t.User = v[0] + v[1];
    t.Idle = v[3] + v[4];
    // Shaped like Windows' counters: kernel time includes idle time.
    t.Kernel = v[2] + v[5] + v[6] + v[7] + t.Idle;
    result = t;
  });
  return result;
}

std::optional<MemoryStatus> parseMeminfo(std::string_view content) {
  std::optional<uint64_t> totalKB, availKB;
  ForEachLine(content, [&](std::string_view line) {
    auto f = Fields(line);
    // "MemTotal:       16318324 kB"
    if (f.size() < 2) return;
    if (f[0] == "MemTotal:") totalKB = ParseU64(f[1]);
    if (f[0] == "MemAvailable:") availKB = ParseU64(f[1]);
  });
  if (!totalKB || !availKB) return std::nullopt;
  return MemoryStatus{static_cast<int64_t>(*totalKB >> 10), static_cast<int64_t>(*availKB >> 10)};
}

}  // namespace cvagent::runtime
