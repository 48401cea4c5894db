#pragma once
// Delivery of task and restore reports: a few attempts, then a queue on disk that is sent
// after the next successful check-in. Queued reports survive restarts.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "protocol/api.h"

namespace cvagent::protocol {

using cvagent::APIClient;
using cvagent::httpStatusError;
using cvagent::NewAPIClient;

inline constexpr Duration kMaxQueuedAge = std::chrono::hours(168);

// The queue folder: pending-reports in the data folder.
std::string pendingReportsDir();

// Whether a failure of post is worth another attempt.
bool retryable(const Error& err);

inline constexpr Duration kReportPauses[] = {std::chrono::seconds(5), std::chrono::seconds(15)};

// Sends `body` to `path`: three attempts 5 s and 15 s apart, then the on-disk queue.
// Success means delivered or safely queued.
Status deliver(const APIClient& client, const std::string& path, const nlohmann::ordered_json& body,
               Clock& clock);

Status queueReport(const std::string& path, const nlohmann::ordered_json& body, Clock& clock);

// Queues a report that could not be sent because of `reason`, with deliver()'s log line and
// error text.
Status queueAfterFailure(const APIClient& client, const std::string& path,
                         const nlohmann::ordered_json& body, const Error& reason, Clock& clock);

// Whether any report waits in the queue folder, queued by this process or an earlier one.
bool queuedReportsWaiting();

// A report's place in the queue's order, taken when it is handed in and held while its
// attempt is under way: it goes to disk under that name if the attempt fails, and no flush
// sends a file at or after a held name meanwhile, so nothing overtakes it.
std::string ReserveQueueName(Clock& clock);
void ReleaseQueueName(const std::string& name);

// queueReport under a reserved name, which is released once the file is in place.
Status queueReportAs(const std::string& name, const std::string& path,
                     const nlohmann::ordered_json& body, Clock& clock);
// queueAfterFailure under a reserved name. Without a reason the report only waits behind
// one whose attempt is under way, which is no failure: nothing is logged.
Status queueAfterFailureAs(const std::string& name, const APIClient& client,
                           const std::string& path, const nlohmann::ordered_json& body,
                           const std::optional<Error>& reason, Clock& clock);

// Sends the queued reports oldest first; returns how many were delivered.
int FlushPendingReports(const APIClient& client, Log& logger, Clock& clock);

// A flush made while reports are being sent (a retry, or a backlog behind a delivered
// report): no "still unavailable" line, and the "delivered" line only with `sayDelivered`.
struct FlushOutcome {
  int delivered = 0;
  bool complete = false;  // nothing was left for a later flush
  std::optional<Error> unavailable;  // why it stopped, when the server could not take one
};
FlushOutcome FlushQueuedReports(const APIClient& client, Log* logger, Clock& clock,
                                bool sayDelivered);

// A queue file is read only up to this size: a report is a few KiB, and even one listing
// thousands of databases stays far below it. Larger files count as damaged, and a report
// whose record would be larger is not queued.
inline constexpr size_t kMaxQueueFileBytes = 4u << 20;

// The queue file's record.
struct pendingReport {
  std::string Path;
  nlohmann::ordered_json Body;
  std::string QueuedAt;
};
Result<pendingReport> parsePendingReport(std::string_view text);

// A queued report that passes every check of the flush: at most kMaxQueueFileBytes, a JSON
// object, `path` one of the two report endpoints, a readable `queued_at` (none at all counts
// as long ago). Any failure means the file is damaged.
struct checkedReport {
  pendingReport Report;
  WallTime QueuedAt;
};
Result<checkedReport> checkPendingReport(std::string_view text);

// Reads a queue file, at most one byte past the cap (enough to see that it is too large).
Result<std::string> readQueueFile(const std::string& file);

}  // namespace cvagent::protocol
