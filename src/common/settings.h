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

// LANDING_CHECK=size: a copy on a remote without its own hash is checked by its size only,
// not downloaded and hashed (default false: the full check).
extern bool landingCheckSizeOnly;
// REPORT_SHA256=true: each successful result carries the copy's "sha256" (default false).
extern bool reportSha256Setting;

// RECHECK_COPIES=true: copies in folder storages are kept in a ledger and re-read a share a
// day (default false).
extern bool recheckCopiesSetting;

// FREE_SPACE_CHECK=false: units start without comparing their estimated size with the free
// space where they write (default false: the check runs).
extern bool freeSpaceCheckOff;

// The agent's data folder: ProgramData (or the platform default when unset) joined with
// CorvaneAgent. Computes only.
std::string DataFolder();

// The platform's ProgramData when the variable is not set.
std::string DefaultProgramData();

}  // namespace cvagent
