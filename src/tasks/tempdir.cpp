/*
 * Sets up and clears the agent's temporary work area: a base folder holding a lock file, randomly
 * named staging folders and error logs. claimWorkArea should succeed before CleanupOrphanedStaging
 * runs with a zero age, because the clean-up does not look at the lock itself and would delete the
 * live folders of another agent.
 */
#include "tasks/tempdir.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/filelock.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/settings.h"

namespace cvagent::tasks {

namespace fs = std::filesystem;

std::string defaultTempParent() { return DataFolder(); }

std::string tempBase() {
  const std::string parent = tempDirSetting.empty() ? defaultTempParent() : tempDirSetting;
  return paths::Join(parent, "cvtemp");
}

Status createFreshDir(const std::string& dir) {
  if (Status st = CreateDirs(paths::Dir(dir)); !st) return st;
  // An existing folder counts as "not created" rather than as an error.
  Result<bool> created = CreateDir(dir);
  if (!created) return created.error();
  if (!*created) return Error(fmt::format("mkdir {}: the folder already exists", dir));
  return OkStatus();
}

// Sixteen random bytes give the 32 digits of the name. An error while narrowing the permissions is
// ignored, and the folder is returned all the same.
Result<std::string> StagingRoot() {
  const std::string dir = paths::Join(tempBase(), randomHex(16));
  if (Status st = createFreshDir(dir); !st) return st.error();
  std::error_code ec;
  fs::permissions(FsPath(dir), fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

int cleanupOrphansIn(const std::string& folder, Duration maxAge) {
  // Only real folders count: a link in the temp base is not ours to follow.
  std::vector<TreeEntry> folders;
  (void)WalkTree(folder, [&](const TreeEntry& e) {
    // Plain files are passed over, which leaves agent.lock and the error logs in the base alone.
    if (e.isDir) folders.push_back(e);
    return false;
  });
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  for (const TreeEntry& dir : folders) {
    // With a limit of 24 hours, a folder changed 23 hours ago stays and one changed 25 hours ago
    // goes. A change time in the future gives a negative age and also stays. A zero or negative
    // limit skips this test.
    if (maxAge > Duration::zero() && now - dir.modified <= maxAge) continue;
    // Folders that could not be removed are left out of the count.
    if (RemoveTree(dir.path)) ++removed;
  }
  return removed;
}

void CleanupOrphanedStaging(Log& logger, Duration maxAge) {
  const std::string base = tempBase();
  (void)CreateDirs(base);
  std::error_code ec;
  fs::permissions(FsPath(base), fs::perms::owner_all, fs::perm_options::replace, ec);
  // A failure is logged and the clean-up continues.
  if (auto st = protectPrivateDir(base); !st) {
    logger.Printf("Cannot restrict access to the temporary folder {}: {}", base,
                  st.error().Message());
  }
  int count = cleanupOrphansIn(base, maxAge);
  // This folder lies below the data folder even when the temporary folder is set elsewhere.
  const std::string legacy = paths::Join(defaultTempParent(), "staging");
  count += cleanupOrphansIn(legacy, maxAge);
  fs::remove(FsPath(legacy), ec);  // only succeeds when empty
  if (count >= 1 && maxAge <= Duration::zero()) {
    logger.Printf("Cleaned up {} temporary director(ies) left by a previous run", count);
  } else if (count >= 1) {
    logger.Printf(
        "Cleaned up {} orphaned temporary director(ies) from a previous run (older than {})",
        count, FormatDuration(maxAge));
  }
}

void RemoveWorkFile(const std::string& path) {
  if (path.empty()) return;
  for (int i = 0; i < 30; ++i) {
    (void)RemoveFile(path);
    // Presence decides, not the result of the removal, so a file that was not there returns at
    // once without waiting.
    if (!PathExists(path)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::string> createErrorLog(const std::string& dir) {
  const std::string folder = dir.empty() ? tempBase() : dir;
  // A folder named by the caller must already exist; just the temp base is created and closed off
  // here.
  if (dir.empty() && !PathExists(folder)) {
    if (Status st = CreateDirs(folder); !st) return st.error();
    std::error_code ec;
    fs::permissions(FsPath(folder), fs::perms::owner_all, fs::perm_options::replace, ec);
    (void)protectPrivateDir(folder);
  }
  const std::string path = paths::Join(folder, "corvane_err_" + randomHex(16) + ".log");
  if (Status st = WritePrivateFile(path, "", true); !st) return st.error();
  return path;
}

// Returns true only when this process got the lock, which then stays held until it ends. A lock
// error counts like a lock held by another agent: both return false.
bool claimWorkArea(Log& logger) {
  const std::string base = tempBase();
  (void)CreateDirs(base);
  const std::string lock = paths::Join(base, "agent.lock");
  Result<bool> held = HoldFileLockForLife(lock);
  if (!held) {
    // Without the lock nothing tells a leftover from another agent's live work.
    logger.Printf("Cannot lock the temporary folder {}: {}", base, held.error().Message());
    return false;
  }
  if (!*held) {
    logger.Printf(
        "Another agent is running with the temporary folder {}: its work there is "
        "left alone",
        base);
  }
  return *held;
}

}  // namespace cvagent::tasks
