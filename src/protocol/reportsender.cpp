#include "protocol/reportsender.h"

#include <set>
#include <system_error>
#include <vector>

#include "common/cleanup.h"
#include "protocol/messages.h"
#include "protocol/reportqueue.h"

namespace cvagent::protocol {

namespace {

// Lock order: registryMu first, then a sender's mu_, as SpillReportSenders() does.
std::mutex registryMu;
std::set<ReportSender*>& registry() {
  // Never deleted, so a sender destroyed during program exit can still reach it.
  static auto* senders = new std::set<ReportSender*>();
  return *senders;
}

}  // namespace

ReportSender::ReportSender(const APIClient& client, Clock& clock) : client_(client), clock_(clock) {
  std::lock_guard<std::mutex> g(registryMu);
  registry().insert(this);
}

ReportSender::~ReportSender() {
  // Reports handed in are delivered or on disk either way; an attempt under way is not
  // worth a wait once it is on disk.
  if (!HandOver()) Drain();
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    // A heartbeat still under way is worth no wait.
    beatCancel_.Cancel();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  if (beatThread_.joinable()) beatThread_.join();
  std::lock_guard<std::mutex> g(registryMu);
  registry().erase(this);
}

bool ReportSender::startThreadLocked() {
  if (started_) return true;
  try {
    thread_ = std::thread([this] { loop(); });
    started_ = true;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ReportSender::Send(std::string path, nlohmann::ordered_json body, Lost lost) {
  Item item{std::move(path), std::move(body), std::move(lost), ReserveQueueName(clock_)};
  std::unique_lock<std::mutex> lock(mu_);
  ++handedIn_;
  if (spilled_ || handedOver_) {
    std::optional<Error> failed = queueLocked(
        item, spilled_ ? std::optional<Error>(Error("the agent is stopping")) : outage_);
    ReleaseQueueName(item.slot);
    lock.unlock();
    if (failed && item.lost) item.lost(*failed);
    return;
  }
  if (!startThreadLocked()) {
    // No thread to be had: this report waits for the server as it always did.
    ReleaseQueueName(item.slot);
    lock.unlock();
    if (Status st = deliver(client_, item.path, item.body, clock_); !st && item.lost) {
      item.lost(st.error());
    }
    return;
  }
  const bool ahead = busy_ || passing_ || !items_.empty();
  if (ahead || queuedReportsWaiting()) {
    // Something is ahead of it: it waits on disk, where a kill cannot take it. Behind an
    // attempt that has not failed, that is no failure worth a line in the log.
    std::optional<Error> reason = outage_;
    if (!reason && !ahead) reason = Error("reports queued earlier are still waiting");
    if (!queueLocked(item, reason)) {
      // Reports of an earlier run wait and no outage is known here: one pass, in case the
      // check-in's flush stopped early.
      if (!ahead && !outage_ && !retryAt_) scheduleRetryLocked(clock_.Now(), 0);
      return;
    }
    // The disk refused it: it waits here, in its place, for attempts of its own.
  }
  items_.push_back(std::move(item));
  cv_.notify_all();
}

void ReportSender::Beat(std::string activity) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_) return;
  beat_ = std::move(activity);
  if (!beatStarted_) {
    try {
      beatThread_ = std::thread([this] { beatLoop(); });
      beatStarted_ = true;
    } catch (const std::system_error&) {
      beat_.reset();  // a heartbeat is worth no wait
      return;
    }
  }
  cv_.notify_all();
}

void ReportSender::beatLoop() {
  RequestCancelScope scope(beatCancel_);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || beat_.has_value(); });
    if (!beat_) return;
    std::string activity = std::move(*beat_);
    beat_.reset();
    lock.unlock();
    PostHeartbeat(&client_, activity);
    lock.lock();
  }
}

bool ReportSender::idleLocked() const {
  // A report Spill or HandOver took over is on disk, whatever its attempt still does.
  if (!items_.empty() || (busy_ && !taken_)) return false;
  // Reports waiting on disk behind one that was just delivered are part of sending them;
  // those waiting out an outage are handed over.
  if (spilled_ || handedOver_ || outage_) return true;
  return !passing_ && !retryAt_;
}

bool ReportSender::Idle() {
  std::lock_guard<std::mutex> g(mu_);
  return idleLocked();
}

bool ReportSender::WaitIdleFor(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock_.WaitFor(lock, idleCv_, d, [this] { return idleLocked(); });
}

void ReportSender::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  idleCv_.wait(lock, [this] { return idleLocked(); });
}

bool ReportSender::HandOver() {
  std::lock_guard<std::mutex> g(mu_);
  if (handedOver_ || spilled_) return true;
  // Only reports the disk refused wait in memory; their attempts must go on.
  if (!items_.empty()) return false;
  if (busy_ && !taken_ && current_) {
    if (queueLocked(*current_, Error("no answer from the server yet"))) return false;
    ReleaseQueueName(current_->slot);
    current_.reset();
    taken_ = true;
  }
  handedOver_ = true;
  retryAt_.reset();
  sendCancel_.Cancel();
  beatCancel_.Cancel();
  beat_.reset();
  cv_.notify_all();
  idleCv_.notify_all();
  return true;
}

void ReportSender::Spill() {
  std::vector<std::pair<Lost, Error>> failures;
  {
    std::lock_guard<std::mutex> g(mu_);
    spilled_ = true;
    // What is under way is on disk once this returns; its attempt is not worth waiting for.
    Cleanup cancelAfter([this] { sendCancel_.Cancel(); });
    retryAt_.reset();
    cv_.notify_all();  // cuts a pause short
    std::deque<Item> backlog;
    if (busy_ && !taken_ && current_) {
      backlog.push_back(std::move(*current_));
      current_.reset();
      taken_ = true;
    }
    for (Item& item : items_) backlog.push_back(std::move(item));
    items_.clear();
    for (Item& item : backlog) {
      if (auto failed = queueLocked(item, Error("the agent is stopping"))) {
        failures.emplace_back(item.lost, *failed);
      }
      ReleaseQueueName(item.slot);
    }
    if (idleLocked()) idleCv_.notify_all();
  }
  for (auto& [lost, err] : failures) {
    if (lost) lost(err);
  }
}

std::optional<Error> ReportSender::queueLocked(const Item& item,
                                               const std::optional<Error>& reason) {
  Status st = queueAfterFailureAs(item.slot, client_, item.path, item.body, reason, clock_);
  if (!st) return st.error();
  return std::nullopt;
}

void ReportSender::scheduleRetryLocked(TimePoint at, int pauseIdx) {
  retryAt_ = at;
  pauseIdx_ = pauseIdx;
  ++retryGen_;
  cv_.notify_all();
}

void ReportSender::loop() {
  RequestCancelScope scope(sendCancel_);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (items_.empty() && !stop_) {
      if (retryAt_ && !spilled_) {
        const uint64_t seen = retryGen_;
        clock_.WaitUntil(lock, cv_, *retryAt_, [&] {
          return stop_ || spilled_ || !items_.empty() || retryGen_ != seen;
        });
      } else {
        cv_.wait(lock, [this] { return stop_ || !items_.empty() || (retryAt_ && !spilled_); });
      }
    }
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      current_ = item;
      busy_ = true;
      taken_ = false;
      lock.unlock();
      std::optional<Error> failed = sendOne(item);
      if (failed && item.lost) item.lost(*failed);
      lock.lock();
      busy_ = false;
      current_.reset();
      // What went to disk behind it (up to this very moment) goes now that the server
      // answers.
      if (!outage_ && !retryAt_ && !spilled_ && !handedOver_ && queuedReportsWaiting()) {
        scheduleRetryLocked(clock_.Now(), 0);
      }
      if (idleLocked()) idleCv_.notify_all();
      continue;
    }
    if (stop_) return;
    if (retryAt_ && !spilled_ && clock_.Now() >= *retryAt_) retryPass(lock);
  }
}

void ReportSender::retryPass(std::unique_lock<std::mutex>& lock) {
  retryAt_.reset();
  passing_ = true;
  const bool afterOutage = outage_.has_value();
  lock.unlock();
  const uint64_t handedInBefore = handedIn_;
  const FlushOutcome out = FlushQueuedReports(client_, client_.logger, clock_, afterOutage);
  lock.lock();
  passing_ = false;
  Cleanup notify([this] { idleCv_.notify_all(); });
  if (out.delivered > 0) outage_.reset();
  if (out.unavailable) outage_ = out.unavailable;
  if (out.complete) {
    // Reports queued during the pass; only when it got somewhere or one came meanwhile, so
    // that a file it cannot read does not keep it spinning.
    if ((out.delivered > 0 || handedIn_ != handedInBefore) && !spilled_ && !handedOver_ &&
        queuedReportsWaiting()) {
      scheduleRetryLocked(clock_.Now(), 0);
    } else {
      pauseIdx_ = 0;
    }
    return;
  }
  if (spilled_ || handedOver_) return;
  if (!out.unavailable) {
    // Stopped before a report whose attempt is under way; its sender moves on after it.
    pauseIdx_ = 0;
  } else if (pauseIdx_ < 2) {
    scheduleRetryLocked(clock_.Now() + kReportPauses[pauseIdx_], pauseIdx_ + 1);
  } else {
    pauseIdx_ = 0;  // the next check-in's flush takes over
  }
}

std::optional<Error> ReportSender::sendOne(const Item& item) {
  Cleanup release([&] { ReleaseQueueName(item.slot); });
  const std::string text = item.body.dump();
  std::optional<Error> diskFailure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Status st = client_.postRaw(item.path, text);
    std::unique_lock<std::mutex> lock(mu_);
    // A report Spill took over is on disk; the flush sends it or meets the same refusal.
    if (taken_) return std::nullopt;
    if (st) {
      outage_.reset();
      return std::nullopt;
    }
    if (!retryable(st.error())) return st.error();
    diskFailure = queueLocked(item, st.error());
    if (!diskFailure) {
      outage_ = st.error();
      if (attempt < 2 && !handedOver_) {
        scheduleRetryLocked(clock_.Now() + kReportPauses[attempt], attempt + 1);
      }
      return std::nullopt;
    }
    if (attempt == 2) break;
    // The disk refused it too: it stays here for the next attempt.
    if (clock_.WaitFor(lock, cv_, kReportPauses[attempt], [this] { return spilled_; })) {
      if (taken_) return std::nullopt;
    }
  }
  return diskFailure;
}

void SpillReportSenders() {
  // Held throughout, so no sender is destroyed mid-spill. A lost callback run from here must not
  // create or destroy a ReportSender, which would lock the same mutex.
  std::lock_guard<std::mutex> g(registryMu);
  for (ReportSender* s : registry()) s->Spill();
}

}  // namespace cvagent::protocol
