/*
 * Carries the news of a job's end to whoever waits for it, and finds the engine for a task type.
 * Firing a signal sets its own flag first and notifies the shared wakeup after that, so a waiter
 * woken there already finds the flag set. The engine table starts without start functions;
 * SetStart() fills them in one by one.
 */
#include "tasks/engine.h"

#include <stdexcept>

namespace cvagent::tasks {

void Wakeup::Notify() {
  std::lock_guard<std::mutex> g(mu_);
  ++count_;
  cv_.notify_all();
}

// Pass the count seen last as `seen`: a Notify() that came between two waits has already raised
// the count above it, so the wait ends at once.
uint64_t Wakeup::WaitFor(Clock& clock, Duration d, uint64_t seen) {
  std::unique_lock<std::mutex> lock(mu_);
  clock.WaitFor(lock, cv_, d, [&] { return count_ > seen; });
  return count_;
}

uint64_t Wakeup::Count() {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

void CompletionSignal::Fire() {
  // Taken first: once the lock is released the owner may already have destroyed this.
  std::shared_ptr<Wakeup> wake = wake_;
  {
    std::lock_guard<std::mutex> g(mu_);
    fired_ = true;
    // Notified with the lock held: a waiter cannot return, and the owner cannot destroy cv_,
    // before this call is over.
    cv_.notify_all();
  }
  if (wake) wake->Notify();
}

bool CompletionSignal::Fired() const {
  std::lock_guard<std::mutex> g(mu_);
  return fired_;
}

void CompletionSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

Engines::Engines()
    : table_{
          {"files", "Archiving", "file archive", Staging::kNever, nullptr},
          {"mssql", "Backing up SQL Server database", "SQL Server backup", Staging::kAlways,
           nullptr},
          {"postgres", "Dumping database", "PostgreSQL backup", Staging::kEncryptedToFolder,
           nullptr},
      } {}

const EngineEntry& Engines::For(const std::string& taskType) const {
  for (const EngineEntry& e : table_) {
    if (e.taskType == taskType) return e;
  }
  return table_.back();
}

void Engines::SetStart(const std::string& taskType, StartFn start) {
  for (EngineEntry& e : table_) {
    if (e.taskType == taskType) {
      e.start = std::move(start);
      return;
    }
  }
  // A misspelt type would leave its engine unset and its tasks to another engine.
  throw std::invalid_argument("no engine runs task type " + taskType);
}

}  // namespace cvagent::tasks
