/*
 * Keeps a stop flag, the kill events of running children and a count of pending clean-ups under
 * one mutex. Beginning a stop sets the flag and raises the registered events in a single locked
 * step, so a child is either registered in time and killed, or refused registration and left
 * alone. The final wait then sleeps until the clean-up count is zero or its limit passes.
 */
#include "common/stopping.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace cvagent {

namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Not owned: an event stays listed until its runner unregisters it or a stop takes the whole
  // list.
  std::vector<Event*> children;
  int cleanups = 0;
};

StopState& state() {
  static StopState* s = new StopState();  // used by threads that may outlive main
  return *s;
}

}  // namespace

void BeginAgentStop() {
  StopState& s = state();
  std::vector<Event*> running;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.stopping = true;
    running.swap(s.children);
    // Raised under the lock: a runner unregisters its event under it before the event dies.
    for (Event* e : running) e->Raise();
  }
}

bool AgentStopping() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.stopping;
}

StopCleanupGuard::StopCleanupGuard() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  ++s.cleanups;
}

// With two guards held, the first release wakes the waiter at a count of 1 and its condition sends
// it back to sleep; the second lets it through.
StopCleanupGuard::~StopCleanupGuard() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  --s.cleanups;
  s.cv.notify_all();
}

bool WaitForStopCleanup(Clock& clock, Duration limit) {
  StopState& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return clock.WaitFor(lock, s.cv, limit, [&] { return s.cleanups == 0; });
}

void ResetAgentStopForTest() {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.stopping = false;
}

namespace stop_detail {

bool RegisterChild(Event* kill) {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.stopping) return false;
  s.children.push_back(kill);
  return true;
}

void UnregisterChild(Event* kill) {
  StopState& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  // Finding nothing is normal here: a stop has already emptied the list, or registration was
  // refused.
  auto it = std::find(s.children.begin(), s.children.end(), kill);
  if (it != s.children.end()) s.children.erase(it);
}

}  // namespace stop_detail

}  // namespace cvagent
