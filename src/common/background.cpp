/*
 * Starts detached threads, turning a refused start into an error Status, and supplies exception
 * texts and a log that discards its lines.
 */
#include "common/background.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>
#include <typeinfo>

namespace cvagent {

// Call only inside a catch block: with no active exception, the bare throw ends the process.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
std::atomic<int> failThreadStarts{0};
}  // namespace

Status StartDetached(std::function<void()> fn) {
  int left = failThreadStarts.load();
  // Each call takes one from the counter atomically: with 2 set, three simultaneous calls give two
  // failures.
  while (left > 0 && !failThreadStarts.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) return Error("the system could not start a new thread (simulated)");
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return Error(fmt::format("the system could not start a new thread: {}", e.what()));
  }
  return OkStatus();
}

void FailNextThreadStartsForTest(int count) { failThreadStarts.store(count); }

namespace {
class NullLogImpl : public Log {
 public:
  void Line(const std::string&) override {}
};
}  // namespace

Log& NullLog() {
  static NullLogImpl log;
  return log;
}

}  // namespace cvagent
