#include "common/background.h"

#include <typeinfo>

namespace cvagent {

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void RunBackground(Log& log, std::string name, std::function<void()> fn) {
  std::thread([&log, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      log.Printf("{} panic (recovered): {}", name, DescribeCurrentException());
    }
  }).detach();
}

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
