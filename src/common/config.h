#pragma once
// The local settings read from cvagent.cfg at start-up; read-only afterwards and shared by
// every component.

#include <cstdint>
#include <string>

namespace cvagent {

struct Config {
  std::string ServerURL;
  std::string ServerCertFingerprint;
  std::string APIKey;
  std::string PgDumpPath;
  std::string SevenZipPath;
  std::string PsqlPath;
  std::string PgRestorePath;
  std::string PgAmcheckPath;
  // How long the integrity check of a verification restore may take.
  int64_t VerifyCheckTimeoutMin = 120;
  int64_t CheckinIntervalSec = 60;
  int64_t MaxConcurrentDumps = 1;
  std::string LogFilePath;
  std::string TempDir;
};

}  // namespace cvagent
