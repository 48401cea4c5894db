#pragma once
// The one place every component writes its activity lines to. The runtime's Logger
// implements it; tests use a recording sink.

#include <fmt/format.h>

#include <string>

namespace cvagent {

class Log {
 public:
  virtual ~Log() = default;
  // Writes one line: the implementation adds the time stamp and the line feed.
  virtual void Line(const std::string& message) = 0;
  // Switches the file output (the console output always stays on).
  virtual void SetEnableLocalLog(bool) {}

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }
};

// A sink that drops everything, for callers that have no log.
Log& NullLog();

}  // namespace cvagent
