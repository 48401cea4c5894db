#pragma once
// Process-wide settings filled once during start-up, before any background work, and only
// read afterwards.

#include <string>

namespace cvagent {

// TEMP_DIR, trimmed; empty when not set.
extern std::string tempDirSetting;
// MSSQL_BACKUP_DIR, trimmed; empty when not set.
extern std::string mssqlBackupDirSetting;
// MSSQL_GROUP, trimmed; empty when not set (Linux: the group "mssql" when it exists).
extern std::string mssqlGroupSetting;
// The rclone executable; "rclone" (found through the search path) unless one lies beside
// the agent.
extern std::string rcloneBinaryPath;

// The agent's data folder: ProgramData (or the platform default when unset) joined with
// CorvaneAgent. Computes only.
std::string DataFolder();

// The platform's ProgramData when the variable is not set.
std::string DefaultProgramData();

}  // namespace cvagent
