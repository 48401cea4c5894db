#pragma once
// The agent's activity log: every line to the console and, while enabled, to the log file.

#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/fs.h"
#include "common/log.h"

namespace cvagent::runtime {

class Logger : public Log {
 public:
  Logger(std::string filePath, Clock& clock);

  void Line(const std::string& message) override;
  void SetEnableLocalLog(bool value) override;

 private:
  std::mutex mu_;
  std::string filePath_;
  std::unique_ptr<AppendFile> file_;
  bool enableLocalLog_ = true;
  Clock& clock_;
};

// Local date and time as "yyyy-MM-dd HH:mm:ss" (or with '/' between the date's parts).
std::string FormatLocalTime(WallTime t, char dateSeparator = '-');

}  // namespace cvagent::runtime
