#include "tasks/freespace.h"

#include <fmt/format.h>

#include "common/freespace.h"
#include "common/settings.h"

namespace cvagent::tasks {

uint64_t SpaceNeededFor(uint64_t estimate) {
  const uint64_t margin = estimate / 100 * kFreeSpaceMarginPercent +
                          estimate % 100 * kFreeSpaceMarginPercent / 100;
  const uint64_t limit = UINT64_MAX - kFreeSpaceReserve;
  if (estimate > limit - margin) return UINT64_MAX;
  return estimate + margin + kFreeSpaceReserve;
}

std::string SizeText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 1023.96 MiB prints as 1.0 GiB, not as 1024.0 MiB.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

bool FreeSpaceCheckOn() { return !freeSpaceCheckOff; }

Status CheckFreeSpace(const Env& env, const std::string& label, const DirHandle& dir,
                      const std::string& shownFolder, uint64_t estimate, const std::string& what) {
  if (!FreeSpaceCheckOn()) return OkStatus();
  auto free = FreeBytes(dir);
  if (!free) {
    env.log.Printf("  [{}] free space not checked: {}", label, free.error().Message());
    return OkStatus();
  }
  const uint64_t needed = SpaceNeededFor(estimate);
  if (*free >= needed) return OkStatus();
  return copyFailure(fmt::format(
      "Not enough free space in {} for {}: {} free, about {} needed (about {} to be written, "
      "plus {}% and {} kept free for other programs)",
      shownFolder, what, SizeText(*free), SizeText(needed), SizeText(estimate),
      kFreeSpaceMarginPercent, SizeText(kFreeSpaceReserve)));
}

Status CheckFreeSpaceAt(const Env& env, const std::string& label, const std::string& folder,
                        uint64_t estimate, const std::string& what) {
  if (!FreeSpaceCheckOn()) return OkStatus();
  auto dir = DirHandle::Open(folder);
  if (!dir) {
    env.log.Printf("  [{}] free space not checked: {}", label, dir.error().Message());
    return OkStatus();
  }
  return CheckFreeSpace(env, label, *dir, folder, estimate, what);
}

void LogNoEstimate(const Env& env, const std::string& label, const std::string& why) {
  env.log.Printf("  [{}] size not estimated, free space not checked: {}", label, why);
}

}  // namespace cvagent::tasks
