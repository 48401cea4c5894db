#pragma once
// Sends the reports of a task-queue run on a thread of its own, one at a time and in the
// order they were handed in, so that a server outage never holds up the backups that
// produced them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "protocol/api.h"

namespace cvagent::protocol {

class ReportSender {
 public:
  // Hears of a report that could be neither delivered nor queued on disk.
  using Lost = std::function<void(const Error&)>;

  ReportSender(const APIClient& client, Clock& clock);
  // Waits until every report is delivered or queued.
  ~ReportSender();
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Hands a report on; never waits for the server. Each report is tried as deliver() does
  // (three attempts, then the disk queue), except that it goes to the disk queue at once
  // while a report queued earlier still waits there: it must not overtake that one.
  void Send(std::string path, nlohmann::ordered_json body, Lost lost);

  // Whether every report handed in so far is delivered or queued.
  bool Idle();
  // Waits on the sender's clock until Idle() or `d` has passed; returns Idle().
  bool WaitIdleFor(Duration d);
  void Drain();

  // Shutdown: every report not yet handed on goes to the disk queue at once, in order, on
  // the calling thread, and so do later ones. One whose attempt is under way may then reach
  // the server twice, which the flush allows for anyway.
  void Spill();

 private:
  struct Item {
    std::string path;
    nlohmann::ordered_json body;
    Lost lost;
  };
  void loop();
  // Returns the error of a report that could be neither delivered nor queued.
  std::optional<Error> sendOne(const Item& item);
  // Queues without a further attempt; `reason` is what the log line and a failure name.
  std::optional<Error> queueLocked(const Item& item, const Error& reason);
  bool idleLocked() const;

  const APIClient& client_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;      // work arrived, or spill
  std::condition_variable idleCv_;  // the backlog emptied
  std::deque<Item> items_;
  std::optional<Item> current_;  // the report the loop is working on, for Spill
  bool busy_ = false;            // the loop holds a report it has not handed on yet
  bool taken_ = false;           // Spill took that report over
  bool spilled_ = false;
  bool stop_ = false;
  // The sending error that sent a report of this backlog to disk.
  std::optional<Error> outage_;
  std::thread thread_;
  bool started_ = false;
};

// Spill() on every sender alive: a stopping agent keeps every report on disk.
void SpillReportSenders();

}  // namespace cvagent::protocol
