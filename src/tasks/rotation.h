#pragma once
// A task's closing work: stack shift and held results, deletion of the old copies the
// server listed (never outside the storage), the rotation reports, removal of the staging
// folder, and old copies in former storages.

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/reportsender.h"
#include "protocol/types.h"

namespace cvagent::tasks {

// The environment's client receives the reports and must be set, except for
// deleteRotationCandidates, which only posts heartbeats through it. With a sender (a queue
// run, whose heartbeat already names the rotation) no heartbeat of their own is posted.
void completeTaskRotation(const Env& env, const std::string& stagingDir,
                          const std::vector<protocol::AgentReportItem>& held,
                          const protocol::Task& task, protocol::ReportSender* sender = nullptr);
void completeMultiTaskRotation(const Env& env, const std::string& stagingDir,
                               const std::vector<protocol::AgentReportItem>& held,
                               const protocol::Task& task,
                               protocol::ReportSender* sender = nullptr);
std::vector<int64_t> deleteRotationCandidates(const Env& env, int64_t taskID, bool remote,
                                              const std::string& root,
                                              const std::vector<protocol::RotationCandidate>& list,
                                              const protocol::Destination& destination,
                                              bool ownHeartbeat = true);
void rotateFormerStorages(const Env& env, const protocol::Task& task,
                          protocol::ReportSender* sender = nullptr);

}  // namespace cvagent::tasks
