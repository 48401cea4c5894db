#include "checkin/checks.h"

#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/background.h"

namespace cvagent::checkin {

namespace {
std::mutex keysMu;
std::set<std::string> runningKeys;
// Under keysMu: queued checks and the workers draining them.
std::deque<std::pair<std::string, std::function<void()>>> waiting;
int queueWorkers = 0;

void runCaught(Log& logger, const std::string& key, const std::function<void()>& check) {
  try {
    check();
  } catch (...) {
    logger.Printf("Background check {} panic (recovered): {}", key, DescribeCurrentException());
  }
}

// A worker runs waiting checks until none is left.
void drainQueue(Log& logger) {
  for (;;) {
    std::pair<std::string, std::function<void()>> next;
    {
      std::lock_guard<std::mutex> g(keysMu);
      if (waiting.empty()) {
        --queueWorkers;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    runCaught(logger, next.first, next.second);
    std::lock_guard<std::mutex> g(keysMu);
    runningKeys.erase(next.first);
  }
}
}  // namespace

void runInBackground(Log& logger, const std::string& key, std::function<void()> check) {
  {
    std::lock_guard<std::mutex> g(keysMu);
    if (!runningKeys.insert(key).second) return;
  }
  Status started = StartDetached([&logger, key, check = std::move(check)] {
    runCaught(logger, key, check);
    std::lock_guard<std::mutex> g(keysMu);
    runningKeys.erase(key);
  });
  if (!started) {
    // Free the key, or this check could never be ordered again until a restart.
    {
      std::lock_guard<std::mutex> g(keysMu);
      runningKeys.erase(key);
    }
    logger.Printf("Background check {} not started: {}", key, started.error().Message());
  }
}

void runInBackgroundQueued(Log& logger, const std::string& key, std::function<void()> check) {
  {
    std::lock_guard<std::mutex> g(keysMu);
    if (!runningKeys.insert(key).second) return;
    waiting.emplace_back(key, std::move(check));
    if (queueWorkers >= kMaxQueuedChecksAtOnce) return;
    ++queueWorkers;
  }
  Status started = StartDetached([&logger] { drainQueue(logger); });
  if (started) return;
  // No thread for another worker: the running ones take the queue; with none running,
  // the waiting checks are dropped and their keys freed so they can be ordered again.
  std::vector<std::string> dropped;
  {
    std::lock_guard<std::mutex> g(keysMu);
    --queueWorkers;
    if (queueWorkers == 0) {
      for (auto& [k, fn] : waiting) {
        runningKeys.erase(k);
        dropped.push_back(k);
      }
      waiting.clear();
    }
  }
  for (const auto& k : dropped) {
    logger.Printf("Background check {} not started: {}", k, started.error().Message());
  }
}

bool checkRunning(const std::string& key) {
  std::lock_guard<std::mutex> g(keysMu);
  return runningKeys.count(key) != 0;
}

}  // namespace cvagent::checkin
