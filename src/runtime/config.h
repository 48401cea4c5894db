#pragma once
// The local settings from cvagent.cfg beside the executable, read once at start-up.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cvagent::runtime {

struct Config {
  std::string ServerURL;
  std::string ServerCertFingerprint;
  std::string APIKey;
  std::string PgDumpPath;
  std::string SevenZipPath;
  std::string PsqlPath;
  std::string PgRestorePath;
  int64_t CheckinIntervalSec = 60;
  int64_t MaxConcurrentDumps = 1;
  std::string LogFilePath;
  std::string TempDir;
};

inline constexpr const char* kConfigFileName = "cvagent.cfg";

// Reads `folder`/cvagent.cfg. Also sets tempDirSetting and mssqlBackupDirSetting.
Result<Config> LoadConfig(const std::string& folder);

// The decimal value of `text` (optional sign, digits, within 64 bits), else `def`.
int64_t parseIntOrDefault(std::string_view text, int64_t def);

void InitRcloneBinaryPath(const std::string& folder);
std::string defaultPsqlPath(const std::string& pgDumpPath);
std::string defaultPgRestorePath(const std::string& pgDumpPath);

}  // namespace cvagent::runtime
