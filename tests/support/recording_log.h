#pragma once
// A Log that keeps every line, for tests that check what was logged. Thread-safe: background
// tasks write while the test reads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace cvagent::test {

class RecordingLog : public Log {
 public:
  void Line(const std::string& message) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(message);
    cv_.notify_all();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  // Whether any line contains `substr`.
  bool Contains(const std::string& substr) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_) {
      if (l.find(substr) != std::string::npos) return true;
    }
    return false;
  }

  // Waits (in real time) until a line contains `substr`; for lines written by background
  // threads.
  bool WaitFor(const std::string& substr,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(substr) != std::string::npos) return true;
      }
      return false;
    });
  }

  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace cvagent::test
