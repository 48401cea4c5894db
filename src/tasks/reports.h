#pragma once
// Every result of a backup task reaches the server as an AgentReport; a task with several
// storages gets one report per storage.

#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/reportsender.h"
#include "protocol/types.h"

namespace cvagent::tasks {

// The result as storage `index` sees it (its own publishing outcome, when there is one).
protocol::AgentReportItem perTargetView(const protocol::AgentReportItem& item, int index);

// The environment's client receives the reports and must be set.
void sendDatabaseReport(const Env& env, const std::string& databaseName, const protocol::Task& task,
                        protocol::AgentReportItem item, protocol::ReportSender* sender = nullptr);
void sendMultiTargetReports(const Env& env, const std::string& databaseName,
                            const protocol::Task& task, const protocol::AgentReportItem& item,
                            protocol::ReportSender* sender = nullptr);

}  // namespace cvagent::tasks
