/*
 * Sends reports one at a time on a background thread, so the caller's work need not wait for the
 * server. Send() adds to a list that loop() empties through sendOne(), which posts with retries
 * and falls back to the disk queue. Spill() moves unfinished reports to disk when the agent stops,
 * and later ones go straight there. The list and the state flags are shared under mu_, which is
 * released during network posts and lost callbacks.
 */
#include "protocol/reportsender.h"

#include <set>
#include <system_error>
#include <vector>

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
  // The sender stays registered while it drains, so a spill can still cut its retry pauses short.
  // It leaves the registry only after the join.
  Drain();
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(registryMu);
  registry().erase(this);
}

void ReportSender::Send(std::string path, nlohmann::ordered_json body, Lost lost) {
  Item item{std::move(path), std::move(body), std::move(lost)};
  std::unique_lock<std::mutex> lock(mu_);
  if (spilled_) {
    std::optional<Error> failed = queueLocked(item, Error("the agent is stopping"));
    lock.unlock();
    if (failed && item.lost) item.lost(*failed);
    return;
  }
  if (!started_) {
    try {
      // Started under mu_, so the new thread cannot look at the list before the item is in it.
      thread_ = std::thread([this] { loop(); });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: this report waits for the server as it always did.
      lock.unlock();
      if (Status st = deliver(client_, item.path, item.body, clock_); !st && item.lost) {
        item.lost(st.error());
      }
      return;
    }
  }
  items_.push_back(std::move(item));
  cv_.notify_all();
}

bool ReportSender::idleLocked() const { return items_.empty() && !busy_; }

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

void ReportSender::Spill() {
  std::vector<std::pair<Lost, Error>> failures;
  {
    std::lock_guard<std::mutex> g(mu_);
    spilled_ = true;
    cv_.notify_all();  // cuts a pause short
    std::deque<Item> backlog;
    // The report being sent goes first to keep the order. taken_ tells sendOne() that it is
    // already on disk and must not be queued again.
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
    }
    if (idleLocked()) idleCv_.notify_all();
  }
  // Called without mu_, so a callback may use this sender without a deadlock.
  for (auto& [lost, err] : failures) {
    if (lost) lost(err);
  }
}

std::optional<Error> ReportSender::queueLocked(const Item& item, const Error& reason) {
  Status st = queueAfterFailure(client_, item.path, item.body, reason, clock_);
  if (!st) return st.error();
  return std::nullopt;
}

void ReportSender::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !items_.empty(); });
    // Stopping ends the loop only once the list is empty.
    if (items_.empty()) return;
    Item item = std::move(items_.front());
    items_.pop_front();
    // A copy, because Spill() may move from current_ while sendOne() is still reading item.
    current_ = item;
    busy_ = true;
    taken_ = false;
    lock.unlock();
    std::optional<Error> failed = sendOne(item);
    // busy_ is still set here, so Drain() also waits for this callback.
    if (failed && item.lost) item.lost(*failed);
    lock.lock();
    busy_ = false;
    current_.reset();
    if (idleLocked()) idleCv_.notify_all();
  }
}

std::optional<Error> ReportSender::sendOne(const Item& item) {
  // Order with the disk queue: while a report queued earlier still waits there for the next
  // flush, this one joins it behind instead of overtaking it. That also spares each report
  // of a backlog the full retry schedule once the server is known to be away.
  if (queuedReportsWaiting()) {
    std::lock_guard<std::mutex> g(mu_);
    // Spill() may have taken the report while mu_ was free.
    if (taken_) return std::nullopt;
    return queueLocked(item, outage_.value_or(Error("reports queued earlier are still waiting")));
  }
  const std::string text = item.body.dump();
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Status st = client_.postRaw(item.path, text);
    if (st) {
      std::lock_guard<std::mutex> g(mu_);
      outage_.reset();
      return std::nullopt;
    }
    if (!retryable(st.error())) {
      std::lock_guard<std::mutex> g(mu_);
      // A report Spill took over is on disk; the flush will meet the same refusal.
      if (taken_) return std::nullopt;
      return st.error();
    }
    last = st.error();
    if (attempt == 2) break;
    std::unique_lock<std::mutex> lock(mu_);
    // Send() wakes this wait too, but only a spill ends the pause early.
    if (clock_.WaitFor(lock, cv_, kReportPauses[attempt], [this] { return spilled_; })) break;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (taken_) return std::nullopt;
  std::optional<Error> failed = queueLocked(item, *last);
  // Kept as the reason logged for later reports that join the queue without a post of their own.
  if (!failed) outage_ = *last;
  return failed;
}

void SpillReportSenders() {
  // Held throughout, so no sender is destroyed mid-spill. A lost callback run from here must not
  // create or destroy a ReportSender, which would lock the same mutex.
  std::lock_guard<std::mutex> g(registryMu);
  for (ReportSender* s : registry()) s->Spill();
}

}  // namespace cvagent::protocol
