#pragma once
// The local settings from cvagent.cfg beside the executable, read once at start-up.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/config.h"
#include "common/error.h"

namespace cvagent::runtime {


inline constexpr const char* kConfigFileName = "cvagent.cfg";

// Reads `folder`/cvagent.cfg. Also sets tempDirSetting, mssqlBackupDirSetting and
// mssqlGroupSetting.
Result<Config> LoadConfig(const std::string& folder);
// The same from the file's text (`folder` names the file in messages and defaults).
Result<Config> ParseConfigText(std::string_view text, const std::string& folder);

// The decimal value of `text` (optional sign, digits, within 64 bits), else `def`.
int64_t parseIntOrDefault(std::string_view text, int64_t def);

void InitRcloneBinaryPath(const std::string& folder);
std::string defaultPsqlPath(const std::string& pgDumpPath);
std::string defaultPgRestorePath(const std::string& pgDumpPath);

}  // namespace cvagent::runtime
