/*
 * Stamps each message with local time, writes it to standard output and, while enabled, appends it
 * to a file opened on first need. The mutex guards both the file handle and the switch.
 */
#include "runtime/logger.h"

#include <ctime>

#include <fmt/format.h>

namespace cvagent::runtime {

// tm counts years from 1900 and months from 0, hence the two additions.
std::string FormatLocalTime(WallTime t, char dateSeparator) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm = LocalTime(tt);
  return fmt::format("{:04}{}{:02}{}{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, dateSeparator,
                     tm.tm_mon + 1, dateSeparator, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Logger::Logger(std::string filePath, Clock& clock) : filePath_(std::move(filePath)), clock_(clock) {}

void Logger::Line(const std::string& message) {
  // One lock across stamp and both writes: lines never interleave and reach the console
  // and the file in time-stamp order.
  std::lock_guard<std::mutex> g(mu_);
  const WallTime now = clock_.WallNow();
  std::string line = FormatLocalTime(now) + " " + message + "\n";
  WriteStdout(line);
  if (!enableLocalLog_) return;
  if (!file_) {
    auto opened = AppendFile::Open(filePath_);
    if (!opened) {
      WriteStderr(fmt::format("{} cannot open log file {}: {}\n", FormatLocalTime(now, '/'),
                              filePath_, opened.error().Message()));
      // file_ stays null here, so the next line tries to open the file again.
      return;
    }
    file_ = std::move(*opened);
  }
  file_->Write(line);
}

void Logger::SetEnableLocalLog(bool value) {
  std::lock_guard<std::mutex> g(mu_);
  // An open file is kept, so enabling again continues in it.
  enableLocalLog_ = value;
}

}  // namespace cvagent::runtime
