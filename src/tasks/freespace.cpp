/*
 * Decides whether a volume has room for a new copy and keeps account of the room that running
 * copies have been promised. A check measures the free space, adds what the live claims on the
 * same volume have yet to write, and compares the sum plus its margin with what is free. One
 * process-wide lock covers the list of claims and is held from the measurement until the new claim
 * is listed. A claim shrinks as its tracked paths grow and leaves the list when it is destroyed.
 */
#include "tasks/freespace.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "common/settings.h"
#include "common/volume_space.h"
#include "tasks/utils.h"

namespace cvagent::tasks {

uint64_t SpaceNeededFor(uint64_t estimate) {
  // Divided before it is multiplied, so the product cannot overflow; the second term adds the
  // share of the remainder. An estimate of 250 gives 20 + 5 = 25.
  const uint64_t margin = estimate / 100 * kFreeSpaceMarginPercent +
                          estimate % 100 * kFreeSpaceMarginPercent / 100;
  const uint64_t limit = UINT64_MAX - kFreeSpaceReserve;
  // Compared by subtraction because the sum itself could wrap round to a small number and let the
  // copy pass. The margin is about a tenth of the estimate at most, so `limit - margin` cannot go
  // below zero.
  if (estimate > limit - margin) return UINT64_MAX;
  return estimate + margin + kFreeSpaceReserve;
}

// Divides by 1024 until the value fits its unit: 1536 bytes give "1.5 KiB". TiB is the last unit,
// so larger values just get more digits.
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

struct SpaceClaim::Entry {
  std::optional<uint64_t> volume;  // none: not known, so not counted by others
  uint64_t estimate = 0;
  std::vector<std::string> tracked;
};

// Every live claim of the process, by its entry.
struct SpaceClaims {
  // The mutex and the list are never freed, so a claim destroyed while the process exits still
  // finds both.
  static std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::vector<SpaceClaim::Entry*>& live() {
    static auto* v = new std::vector<SpaceClaim::Entry*>();
    return *v;
  }
  // What the claims on `volume` have yet to write. Called with mu() held.
  static uint64_t stillToCome(const std::optional<uint64_t>& volume) {
    // Two unknown volumes would compare equal below, though they may be different disks.
    if (!volume) return 0;
    uint64_t sum = 0;
    for (const SpaceClaim::Entry* e : live()) {
      if (e->volume != volume) continue;
      uint64_t written = 0;
      for (const std::string& path : e->tracked) {
        written += static_cast<uint64_t>(std::max<int64_t>(dirSize(path), 0));
      }
      // A copy that outgrew its estimate counts as nothing more to come; the subtraction would
      // wrap otherwise. With 100 estimated and 30 written, 70 are added.
      if (written < e->estimate) sum += e->estimate - written;
    }
    return sum;
  }
  static std::shared_ptr<SpaceClaim> add(const std::optional<uint64_t>& volume,
                                         uint64_t estimate) {
    auto* e = new SpaceClaim::Entry{volume, estimate, {}};
    live().push_back(e);
    return std::shared_ptr<SpaceClaim>(new SpaceClaim(e));
  }
};

// Takes the claims' lock, so the last reference to a claim must not be dropped by code that
// already holds it.
SpaceClaim::~SpaceClaim() {
  std::lock_guard<std::mutex> g(SpaceClaims::mu());
  auto& v = SpaceClaims::live();
  v.erase(std::remove(v.begin(), v.end(), entry_), v.end());
  delete entry_;
}

void SpaceClaim::Track(const std::string& path) {
  std::lock_guard<std::mutex> g(SpaceClaims::mu());
  auto& t = entry_->tracked;
  // A path listed twice would have its size counted twice as written, and the claim would look
  // smaller than it is.
  if (std::find(t.begin(), t.end(), path) == t.end()) t.push_back(path);
}

namespace {

// The check, with the claims' lock held; a claim is added when `claim` is given.
Status checkHeld(const Env& env, const std::string& label, const DirHandle& dir,
                 const std::string& shownFolder, uint64_t estimate, const std::string& what,
                 std::shared_ptr<SpaceClaim>* claim) {
  if (!FreeSpaceCheckOn()) return OkStatus();
  // Measured and claimed in one step: two units starting at once each count the other.
  std::lock_guard<std::mutex> g(SpaceClaims::mu());
  auto free = FreeBytes(dir);
  if (!free) {
    env.log.Printf("  [{}] free space not checked: {}", label, free.error().Message());
    return OkStatus();
  }
  std::optional<uint64_t> volume;
  if (auto id = dir.Identity()) volume = id->volume;
  const uint64_t others = SpaceClaims::stillToCome(volume);
  // The other units' remainder is added before the margin is taken, so the margin covers both. The
  // sum stops at UINT64_MAX instead of wrapping.
  const uint64_t total = estimate > UINT64_MAX - others ? UINT64_MAX : estimate + others;
  const uint64_t needed = SpaceNeededFor(total);
  if (*free < needed) {
    const std::string running =
        others == 0 ? ""
                    : fmt::format(", about {} still to come from backups already running there",
                                  SizeText(others));
    return copyFailure(fmt::format(
        "Not enough free space in {} for {}: {} free, about {} needed (about {} to be written{}, "
        "plus {}% and {} kept free for other programs)",
        shownFolder, what, SizeText(*free), SizeText(needed), SizeText(estimate), running,
        kFreeSpaceMarginPercent, SizeText(kFreeSpaceReserve)));
  }
  // `*claim` must be empty here: replacing a live claim would run its destructor, which waits for
  // the lock held by this function.
  if (claim != nullptr) *claim = SpaceClaims::add(volume, estimate);
  return OkStatus();
}

}  // namespace

Status CheckFreeSpace(const Env& env, const std::string& label, const DirHandle& dir,
                      const std::string& shownFolder, uint64_t estimate, const std::string& what) {
  return checkHeld(env, label, dir, shownFolder, estimate, what, nullptr);
}

Result<std::shared_ptr<SpaceClaim>> ClaimFreeSpace(const Env& env, const std::string& label,
                                                   const DirHandle& dir,
                                                   const std::string& shownFolder,
                                                   uint64_t estimate, const std::string& what) {
  std::shared_ptr<SpaceClaim> claim;
  if (Status st = checkHeld(env, label, dir, shownFolder, estimate, what, &claim); !st) {
    return st.error();
  }
  return claim;
}

Result<std::shared_ptr<SpaceClaim>> ClaimFreeSpaceAt(const Env& env, const std::string& label,
                                                     const std::string& folder,
                                                     uint64_t estimate, const std::string& what) {
  // Tested before the folder is opened, so with the check off a folder that cannot be opened is
  // not even logged.
  if (!FreeSpaceCheckOn()) return std::shared_ptr<SpaceClaim>();
  auto dir = DirHandle::Open(folder);
  if (!dir) {
    env.log.Printf("  [{}] free space not checked: {}", label, dir.error().Message());
    return std::shared_ptr<SpaceClaim>();
  }
  return ClaimFreeSpace(env, label, *dir, folder, estimate, what);
}

void LogNoEstimate(const Env& env, const std::string& label, const std::string& why) {
  env.log.Printf("  [{}] size not estimated, free space not checked: {}", label, why);
}

}  // namespace cvagent::tasks
