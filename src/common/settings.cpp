#include "common/settings.h"

namespace cvagent {

std::string tempDirSetting;
std::string mssqlBackupDirSetting;
std::string rcloneBinaryPath = "rclone";

}  // namespace cvagent
