#include "checkin/checks.h"

#include <mutex>
#include <set>

#include "common/background.h"

namespace cvagent::checkin {

namespace {
std::mutex keysMu;
std::set<std::string> runningKeys;
}  // namespace

void runInBackground(Log& logger, const std::string& key, std::function<void()> check) {
  {
    std::lock_guard<std::mutex> g(keysMu);
    if (!runningKeys.insert(key).second) return;
  }
  Status started = StartDetached([&logger, key, check = std::move(check)] {
    try {
      check();
    } catch (...) {
      logger.Printf("Background check {} panic (recovered): {}", key, DescribeCurrentException());
    }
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

bool checkRunning(const std::string& key) {
  std::lock_guard<std::mutex> g(keysMu);
  return runningKeys.count(key) != 0;
}

}  // namespace cvagent::checkin
