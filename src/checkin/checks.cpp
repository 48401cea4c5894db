#include "checkin/checks.h"

#include <mutex>
#include <set>
#include <thread>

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
  std::thread([&logger, key, check = std::move(check)] {
    try {
      check();
    } catch (...) {
      logger.Printf("Background check {} panic (recovered): {}", key, DescribeCurrentException());
    }
    std::lock_guard<std::mutex> g(keysMu);
    runningKeys.erase(key);
  }).detach();
}

bool checkRunning(const std::string& key) {
  std::lock_guard<std::mutex> g(keysMu);
  return runningKeys.count(key) != 0;
}

}  // namespace cvagent::checkin
