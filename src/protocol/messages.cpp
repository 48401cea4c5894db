/*
 * Turns check-ins, reports and heartbeats into JSON for the API client, and runs external tools
 * while heartbeats go out. A report goes through the caller's sender if there is one, otherwise
 * through deliver() on the calling thread. Both routes build the same body, and no state is kept
 * here between calls.
 */
#include "protocol/messages.h"

#include "common/background.h"
#include "protocol/reportqueue.h"

namespace cvagent::protocol {

Result<CheckinResponse> Checkin(const APIClient& client, const CheckinRequest& request) {
  // Filled by the callback, since the post itself returns only a Status.
  std::optional<CheckinResponse> answer;
  // Read straight from the text: keys the agent does not know are never built.
  Status st =
      client.postOrderedText(kCheckinPath, ToJson(request), [&](std::string_view body) -> Status {
        auto parsed = ParseCheckinResponseBody(body);
        if (!parsed) return parsed.error();
        answer = std::move(*parsed);
        return OkStatus();
      });
  // Tested before the empty answer, so a failed exchange never looks like a check-in without work.
  if (!st) return st.error();
  // An empty 2xx answer is a check-in with no work.
  return answer ? std::move(*answer) : CheckinResponse{};
}

namespace {

AgentReport makeReport(int64_t taskID, const RunIDMap& runIDs,
                       const std::vector<AgentReportItem>& results,
                       const std::vector<int64_t>& deletedRunIDs, bool stackShifted) {
  AgentReport report;
  report.TaskID = taskID;
  report.RunIDs = runIDs;
  report.Results = results;
  report.DeletedRunIDs = deletedRunIDs;
  report.StackShifted = stackShifted;
  return report;
}

}  // namespace

Status Report(const APIClient& client, int64_t taskID, const RunIDMap& runIDs,
              const std::vector<AgentReportItem>& results,
              const std::vector<int64_t>& deletedRunIDs, bool stackShifted, Clock& clock) {
  // Can block: deliver() may sleep 5 s, then 15 s, on `clock`.
  return deliver(client, kReportPath,
                 ToJson(makeReport(taskID, runIDs, results, deletedRunIDs, stackShifted)), clock);
}

void SendReport(ReportSender* sender, const APIClient& client, int64_t taskID,
                const RunIDMap& runIDs, const std::vector<AgentReportItem>& results,
                const std::vector<int64_t>& deletedRunIDs, bool stackShifted, Clock& clock,
                ReportSender::Lost lost) {
  if (sender != nullptr) {
    // Send may run `lost` on this thread before it returns, for instance after a spill when the
    // disk refuses the report, so hold no lock that `lost` takes.
    sender->Send(kReportPath,
                 ToJson(makeReport(taskID, runIDs, results, deletedRunIDs, stackShifted)),
                 std::move(lost));
    return;
  }
  // A refusal such as 400 is not retried or queued; it reaches `lost` at once.
  if (Status st = Report(client, taskID, runIDs, results, deletedRunIDs, stackShifted, clock);
      !st && lost) {
    lost(st.error());
  }
}

void PostHeartbeat(const APIClient* client, const std::string& activity) {
  if (client == nullptr) return;
  HeartbeatRequest hb{activity};
  (void)client->postOrdered(kHeartbeatPath, ToJson(hb));
}

ProcessResult RunToolWithHeartbeat(const Env& env, const ProcessSpec& spec,
                                   const std::string& activity, Progress* progress) {
  std::function<void()> heartbeat;
  const APIClient* client = env.client;
  if (client != nullptr) {
    // `activity` is borrowed, so this must not outlive the call. The text is rebuilt for each beat
    // to show current progress.
    heartbeat = [client, &activity, progress] {
      PostHeartbeat(client, WithProgress(activity, progress));
    };
  }
  ProcessRunner& runner = env.runner;
  return AwaitWithHeartbeat<ProcessResult>(
      env.clock, kHeartbeatInterval, [&runner, spec] { return runner.Run(spec); }, heartbeat);
}

}  // namespace cvagent::protocol
