#include "tasks/tempdir.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/dirhandle.h"
#include "common/filelock.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/ownerlock.h"
#include "common/paths.h"
#include "common/privatedir.h"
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

namespace {

constexpr const char* kTempBaseName = "cvtemp";
constexpr const char* kLockName = "agent.lock";
constexpr const char* kErrorLogPrefix = "corvane_err_";
constexpr const char* kSelfTestPrefix = "7zcheck-";

std::string tempParent() { return tempDirSetting.empty() ? defaultTempParent() : tempDirSetting; }

bool lowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Only names this agent gives are its own to remove: a staging folder, a 7-Zip self-test
// folder, a tool's error log. Anything else in the folder (another agent's work area whose
// TEMP_DIR points here, an operator's file) is left alone.
bool ownFolderName(std::string_view name) {
  if (lowerHex(name, 32)) return true;
  const std::string_view p = kSelfTestPrefix;
  return startsWith(name, p) && lowerHex(name.substr(p.size()), 16);
}

bool ownFileName(std::string_view name) {
  const std::string_view p = kErrorLogPrefix;
  constexpr std::string_view ext = ".log";
  return name.size() == p.size() + 32 + ext.size() && startsWith(name, p) &&
         lowerHex(name.substr(p.size(), 32), 32) && name.substr(p.size() + 32) == ext;
}

// A folder that holds a live agent's lock, at its top or in its own temp base, is that
// agent's work area, whatever it is called.
bool holdsLiveAgent(const DirHandle& folder, const std::string& name) {
  for (const std::string& rel :
       {paths::Join(name, kLockName), paths::Join(paths::Join(name, kTempBaseName), kLockName)}) {
    auto e = folder.Stat(rel);
    if (e && *e && !(*e)->isLink && !(*e)->isDir && OwnerLockHeld(folder.PathOf(rel))) {
      return true;
    }
  }
  return false;
}

struct OrphanCount {
  int folders = 0;
  int files = 0;
};

OrphanCount cleanupOwnIn(const DirHandle& folder, Duration maxAge) {
  OrphanCount count;
  auto names = folder.List();
  if (!names) return count;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const bool dirName = ownFolderName(name), fileName = ownFileName(name);
    if (!dirName && !fileName) continue;
    // Looked at as the entry itself: a link is never one of ours, whatever it points at.
    auto e = folder.Stat(name);
    if (!e || !*e || (*e)->isLink) continue;
    const TreeEntry& entry = **e;
    if (entry.isDir ? !dirName : !fileName) continue;
    if (maxAge > Duration::zero() && now - entry.modified <= maxAge) continue;
    if (entry.isDir && holdsLiveAgent(folder, name)) continue;
    if (!folder.Remove(name)) continue;
    ++(entry.isDir ? count.folders : count.files);
  }
  return count;
}

// The temp base, opened as the agent's private folder (see OpenPrivateDir). Its access list
// is replaced once, at start-up; later opens only check it is still the agent's own.
Result<DirHandle> openWorkArea(PrivateDirFound* found = nullptr, bool replaceAccess = false) {
  return OpenPrivateDir(tempParent(), kTempBaseName, found, replaceAccess);
}

}  // namespace

Result<std::string> newWorkFolder(const std::string& name) {
  auto area = openWorkArea();
  if (!area) return area.error();
  auto dir = MakeNewPrivateDir(*area, name);
  if (!dir) return dir.error();
  return area->PathOf(name);
}

Result<std::string> StagingRoot() { return newWorkFolder(randomHex(16)); }

int cleanupOrphansIn(const std::string& folder, Duration maxAge) {
  auto dir = DirHandle::Open(folder);
  if (!dir) return 0;
  return cleanupOwnIn(*dir, maxAge).folders;
}

void CleanupOrphanedStaging(Log& logger, Duration maxAge) {
  const std::string base = tempBase();
  PrivateDirFound found;
  auto area = openWorkArea(&found, true);
  if (!area) {
    // Nothing below a folder that is not the agent's own is touched, and no work is staged
    // there: each staging attempt fails with the same reason until it is mended.
    logger.Printf(
        "Cannot use the temporary folder {}: {}; nothing there is cleaned up, and "
        "tasks that need it fail until it is fixed",
        base, area.error().Message());
    return;
  }
  if (!found.protectError.empty()) {
    logger.Printf("Cannot restrict access to the temporary folder {}: {}", base,
                  found.protectError);
  }
  OrphanCount count = cleanupOwnIn(*area, maxAge);
  // The legacy folder, reached below the data folder without crossing a link.
  if (auto data = DirHandle::Open(defaultTempParent())) {
    if (auto legacy = data->OpenDir("staging")) {
      const OrphanCount old = cleanupOwnIn(*legacy, maxAge);
      count.folders += old.folders;
      count.files += old.files;
      auto left = legacy->List();
      if (left && left->empty()) (void)data->Remove("staging");  // only when empty
    }
  }
  if (count.folders >= 1 && maxAge <= Duration::zero()) {
    logger.Printf("Cleaned up {} temporary director(ies) left by a previous run", count.folders);
  } else if (count.folders >= 1) {
    logger.Printf(
        "Cleaned up {} orphaned temporary director(ies) from a previous run (older than {})",
        count.folders, FormatDuration(maxAge));
  }
  if (count.files >= 1) {
    logger.Printf("Cleaned up {} temporary file(s) left by a previous run", count.files);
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
  const std::string name = kErrorLogPrefix + randomHex(16) + ".log";
  if (dir.empty()) {
    auto area = openWorkArea();
    if (!area) return area.error();
    if (Status st = area->WriteNewFile(name, ""); !st) return st.error();
    return area->PathOf(name);
  }
  const std::string path = paths::Join(dir, name);
  if (Status st = WritePrivateFile(path, "", true); !st) return st.error();
  return path;
}

bool claimWorkArea(Log& logger) {
  const std::string base = tempBase();
  // A temp base that cannot be used is said once, by the clean-up.
  auto area = openWorkArea();
  if (!area) return false;
  Result<bool> held = HoldFileLockForLife(*area, kLockName);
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
