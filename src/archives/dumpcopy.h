#pragma once
// Finishing a verified database copy: encrypt it when the task asks, bring it to its
// storage or storages, drop staging copies, and build the database's result. Shared by the
// PostgreSQL and SQL Server jobs.

#include <optional>
#include <string>

#include "archives/sevenzip_password.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/process.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/types.h"
#include "tasks/output.h"

namespace cvagent::archives {

struct PublishDumpArgs {
  std::string databaseName;
  tasks::OutputPlan plan;     // where the copy was planned
  std::string localPath;      // a file, or a folder for a directory-format dump
  std::string remoteSubPath;  // relative to the storage root, forward slashes
  bool isFile = true;
  bool needsPush = false;  // the copy lies in a staging folder
  int64_t size = 0;
  protocol::Task task;
  std::optional<std::string> warningSummary;
  std::optional<int64_t> exitCode;
  std::string sevenZipPath;
  std::string compressionSwitch = "-mx0";
};

// Seams for tests; the agent uses the defaults.
struct PublishOptions {
  SevenZipStdinTest stdinTest;  // sevenZipStdinWorks when empty
  Duration encryptLimit = std::chrono::hours(48);
};

protocol::AgentReportItem publishDump(const Env& env, const PublishDumpArgs& args,
                                      const PublishOptions& options = {});

}  // namespace cvagent::archives
