#include "tasks/tempdir.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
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
  std::error_code ec;
  fs::create_directories(FsPath(paths::Dir(dir)), ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", paths::Dir(dir), ErrorCodeText(ec)));
  // create_directory reports an existing folder as "not created" rather than as an error.
  const bool created = fs::create_directory(FsPath(dir), ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ErrorCodeText(ec)));
  if (!created) return Error(fmt::format("mkdir {}: the folder already exists", dir));
  return OkStatus();
}

Result<std::string> StagingRoot() {
  const std::string dir = paths::Join(tempBase(), randomHex(16));
  if (Status st = createFreshDir(dir); !st) return st.error();
  std::error_code ec;
  fs::permissions(FsPath(dir), fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir;
}

int cleanupOrphansIn(const std::string& folder, Duration maxAge) {
  std::error_code ec;
  fs::directory_iterator it(FsPath(folder), ec);
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e2;
    if (!entry.is_directory(e2) || e2) continue;
    auto modified = fs::last_write_time(entry.path(), e2);
    if (e2) continue;
    if (now - modified <= maxAge) continue;
    fs::remove_all(entry.path(), e2);
    if (!e2) ++removed;
  }
  return removed;
}

void CleanupOrphanedStaging(Log& logger, Duration maxAge) {
  const std::string base = tempBase();
  std::error_code ec;
  fs::create_directories(FsPath(base), ec);
  fs::permissions(FsPath(base), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (auto st = protectPrivateDir(base); !st) {
    logger.Printf("Cannot restrict access to the temporary folder {}: {}", base,
                  st.error().Message());
  }
  int count = cleanupOrphansIn(base, maxAge);
  const std::string legacy = paths::Join(defaultTempParent(), "staging");
  count += cleanupOrphansIn(legacy, maxAge);
  fs::remove(FsPath(legacy), ec);  // only succeeds when empty
  if (count >= 1) {
    logger.Printf(
        "Cleaned up {} orphaned temporary director(ies) from a previous run (older than {})",
        count, FormatDuration(maxAge));
  }
}

}  // namespace cvagent::tasks
