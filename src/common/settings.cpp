/*
 * Defines the process-wide settings with their defaults and works out the agent's data folder.
 */
#include "common/settings.h"

#include "common/fs.h"
#include "common/paths.h"

namespace cvagent {

std::string tempDirSetting;
std::string mssqlBackupDirSetting;
std::string mssqlGroupSetting;
std::string rcloneBinaryPath = "rclone";
bool landingCheckSizeOnly = false;
bool reportSha256Setting = false;
bool recheckCopiesSetting = false;
bool freeSpaceCheckOff = false;

std::string DataFolder() {
  std::string root = GetEnv("ProgramData");
  // An empty ProgramData counts as unset, so the folder never hangs off an empty root.
  if (root.empty()) root = DefaultProgramData();
  return paths::Join(root, "CorvaneAgent");
}

}  // namespace cvagent
