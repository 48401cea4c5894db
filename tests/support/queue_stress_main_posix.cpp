// cv_queue_stress: queues reports and flushes them to a server as fast as it can, writing
// the run id of every report whose queueing returned success to an acknowledgement file.
// Killed at random moments by the reliability test to prove no report is lost or torn.
//
// usage: cv_queue_stress URL FINGERPRINT ACKFILE FIRST_ID COUNT

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "protocol/reportqueue.h"
#include "protocol/types.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: cv_queue_stress URL FINGERPRINT ACKFILE FIRST_ID COUNT\n");
    return 2;
  }
  using namespace cvagent;
  auto client = protocol::NewAPIClient(argv[1], "stress-key", argv[2]);
  const int ack = ::open(argv[3], O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (ack < 0) return 1;
  const long first = std::atol(argv[4]);
  const long count = std::atol(argv[5]);
  for (long id = first; id < first + count; ++id) {
    nlohmann::ordered_json body = {{"task_id", 1},
                                   {"run_ids", {{"db", id}}},
                                   {"results", nlohmann::ordered_json::array()},
                                   {"deleted_run_ids", nlohmann::ordered_json::array()}};
    if (!protocol::queueReport(protocol::kReportPath, body, SystemClock()).ok()) return 1;
    const std::string line = std::to_string(id) + "\n";
    if (::write(ack, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::fsync(ack);
    if (id % 3 == 0) protocol::FlushPendingReports(*client, NullLog(), SystemClock());
  }
  protocol::FlushPendingReports(*client, NullLog(), SystemClock());
  return 0;
}
