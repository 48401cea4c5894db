#pragma once
// Sends the reports and heartbeats of a task-queue run on threads of their own, so that a
// server outage, or a server that takes connections and never answers, never holds up the
// backups that produced them. A report counts as handed over once it is delivered or on
// disk: only the one whose attempt is under way lives in memory alone.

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
  // HandOver(), or where that cannot be done, waits until every report is delivered or
  // queued; then ends the threads.
  ~ReportSender();
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;

  // Hands a report on; never waits for the server. With nothing ahead of it, the report is
  // tried at once on the sender's thread; if that attempt fails it goes to the disk queue,
  // and two retries (5 s and 15 s later) go through the queue, oldest first. While anything
  // is ahead of it (an attempt under way, reports waiting on disk) it goes to the disk queue
  // at once, on the caller's thread, and follows from there.
  void Send(std::string path, nlohmann::ordered_json body, Lost lost);

  // Posts a heartbeat on a thread of its own; a heartbeat not yet posted when a newer one
  // comes is dropped. Never waits.
  void Beat(std::string activity);

  // Whether every report handed in so far is delivered or queued, and those queued only
  // behind an attempt that then went through are delivered too.
  bool Idle();
  // Waits on the sender's clock until Idle() or `d` has passed; returns Idle().
  bool WaitIdleFor(Duration d);
  void Drain();

  // The end of the sender's use (a run's end): with everything else on disk already, the
  // report whose attempt is under way goes to the disk queue too, and the posts under way
  // (that attempt, a retry of the disk queue, a heartbeat) are cancelled, so that a server
  // that never answers holds up nothing; the next check-in's flush sends the queue. The
  // report may then reach the server twice, which the flush allows for anyway. Returns
  // false, changing nothing, when a report could not be put on disk: its attempts go on.
  // Reports handed in afterwards go to the disk queue at once.
  bool HandOver();

  // Shutdown: a report whose attempt is under way goes to the disk queue at once, on the
  // calling thread, and so do later ones. That one may then reach the server twice, which
  // the flush allows for anyway.
  void Spill();

 private:
  struct Item {
    std::string path;
    nlohmann::ordered_json body;
    Lost lost;
    std::string slot;  // its place in the queue's order
  };
  void loop();
  void beatLoop();
  bool startThreadLocked();
  // Returns the error of a report that could be neither delivered nor queued.
  std::optional<Error> sendOne(const Item& item);
  // Queues without a further attempt; without a reason nothing is logged.
  std::optional<Error> queueLocked(const Item& item, const std::optional<Error>& reason);
  // The retries of the reports on disk.
  void retryPass(std::unique_lock<std::mutex>& lock);
  void scheduleRetryLocked(TimePoint at, int pauseIdx);
  bool idleLocked() const;

  const APIClient& client_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;      // work arrived, or spill
  std::condition_variable idleCv_;  // the backlog emptied
  // Reports that could not be put on disk when handed in; tried in order.
  std::deque<Item> items_;
  std::optional<Item> current_;  // the report the loop is working on, for Spill
  bool busy_ = false;            // the loop holds a report it has not handed on yet
  bool taken_ = false;           // Spill took that report over
  bool passing_ = false;         // the loop is sending the disk queue
  bool spilled_ = false;
  bool handedOver_ = false;  // HandOver() put everything on disk
  bool stop_ = false;
  // Cut short the posts of the report thread and of the heartbeat thread.
  RequestCancel sendCancel_;
  RequestCancel beatCancel_;
  // The sending error that sent a report of this run to disk, until one is delivered.
  std::optional<Error> outage_;
  // The next retry of the disk queue and how many are left.
  std::optional<TimePoint> retryAt_;
  int pauseIdx_ = 0;  // the pause after the next retry that fails
  uint64_t retryGen_ = 0;
  uint64_t handedIn_ = 0;  // reports handed in so far
  std::thread thread_;
  bool started_ = false;

  std::optional<std::string> beat_;  // the newest heartbeat not yet posted
  bool beatStarted_ = false;
  std::thread beatThread_;
};

// Spill() on every sender alive: a stopping agent keeps every report on disk.
void SpillReportSenders();

}  // namespace cvagent::protocol
