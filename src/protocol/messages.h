#pragma once
// The typed exchanges: the check-in and the task report.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/process.h"
#include "common/progress.h"
#include "protocol/api.h"
#include "protocol/env.h"
#include "protocol/reportqueue.h"
#include "protocol/reportsender.h"
#include "protocol/types.h"

namespace cvagent::protocol {

// Posts the check-in and reads the answer. No retry.
Result<CheckinResponse> Checkin(const APIClient& client, const CheckinRequest& request);

// Builds the AgentReport and delivers it (retried, or queued on disk).
Status Report(const APIClient& client, int64_t taskID, const RunIDMap& runIDs,
              const std::vector<AgentReportItem>& results,
              const std::vector<int64_t>& deletedRunIDs, bool stackShifted, Clock& clock);

// The same report handed to `sender`, which sends it beside the caller's work; without a
// sender it is delivered at once. `lost` hears of a report that could be neither delivered
// nor queued (on the sender's thread when there is one).
void SendReport(ReportSender* sender, const APIClient& client, int64_t taskID,
                const RunIDMap& runIDs, const std::vector<AgentReportItem>& results,
                const std::vector<int64_t>& deletedRunIDs, bool stackShifted, Clock& clock,
                ReportSender::Lost lost);

// Posts one heartbeat with `activity`; the answer and any failure are ignored. No client,
// no heartbeat.
void PostHeartbeat(const APIClient* client, const std::string& activity);

// Runs an external tool through the environment's runner and waits for it on its clock,
// posting a heartbeat with `activity` every 20 s of waiting (none without a client), with
// `progress` appended when given.
ProcessResult RunToolWithHeartbeat(const Env& env, const ProcessSpec& spec,
                                   const std::string& activity, Progress* progress = nullptr);

}  // namespace cvagent::protocol
