#pragma once
// How far a running job is: bytes so far, the expected total where it can be known, the
// rate and the time left. Workers and output readers update it; the heartbeat builder reads
// it. Neither side ever waits for the other beyond a short lock, so a heartbeat never waits
// for a tool.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"

namespace cvagent {

// What kind of number the expected total is.
enum class TotalKind {
  kExact,     // the bytes to copy: a percentage and the time left mean something
  kEstimate,  // an estimate that may be exceeded or not reached ("about"): no percentage
};

// One reading of a Progress, as the text is made from it.
struct ProgressView {
  int64_t done = 0;              // bytes so far
  std::optional<int64_t> total;  // expected bytes
  TotalKind kind = TotalKind::kExact;
  std::optional<double> percent;      // a tool's own percentage, when it gives no bytes
  std::optional<double> rate;         // bytes per second over the recent window
  std::optional<double> percentRate;  // percentage points per second, for `percent`
};

// "1.2 GiB", "45 MiB", "512 KiB", "800 B": one decimal below ten units, none above.
std::string FormatBytes(int64_t bytes);
// "50 s", "3 min", "2 h 5 min".
std::string FormatSecondsLeft(double seconds);
// The progress part of an activity text, e.g. "1.2 GiB of about 3.4 GiB, 45 MiB/s, about
// 50 s left"; empty when nothing is known yet.
std::string FormatProgress(const ProgressView& view);

class Progress {
 public:
  // The rate is taken over this much of the recent past.
  static constexpr Duration kRateWindow = std::chrono::seconds(30);
  // No reading for this long: no rate and no time left are shown.
  static constexpr Duration kQuiet = std::chrono::seconds(15);

  explicit Progress(Clock& clock) : clock_(clock) {}

  // A total that is not above 0 is not known.
  void SetTotal(int64_t bytes, TotalKind kind);
  // Bytes so far; a smaller reading than the last is ignored, so the numbers never go back.
  void SetDone(int64_t bytes);
  void AddDone(int64_t bytes);
  // A tool's own percentage (0 to 100); smaller readings are ignored too.
  void SetPercent(double percent);

  ProgressView View();
  std::string Text() { return FormatProgress(View()); }

 private:
  void sampleLocked(int64_t bytes);

  Clock& clock_;
  std::mutex mu_;
  int64_t done_ = 0;
  std::optional<int64_t> total_;
  TotalKind kind_ = TotalKind::kExact;
  std::optional<double> percent_;
  std::deque<std::pair<TimePoint, int64_t>> samples_;
};

// `activity` with the progress appended after a colon, or `activity` alone while nothing is
// known. The beginning never changes, so a server matching on it still matches.
std::string WithProgress(const std::string& activity, Progress* progress);

// Splits a tool's output, handed over in pieces as it is read, into lines. Progress lines
// are ended by a carriage return or rewritten with backspaces, so those end a line too.
// Empty lines are skipped; a line longer than `maxLine` is cut there.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> onLine, size_t maxLine = 4096)
      : onLine_(std::move(onLine)), maxLine_(maxLine) {}
  void Feed(std::string_view piece);
  void Finish();

 private:
  std::function<void(std::string_view)> onLine_;
  size_t maxLine_;
  std::string line_;
};

// Readers of the tools' own progress, each fed one line at a time.
// 7-Zip with -bsp1: " 45% 12 + name" or " 45%" (a percentage of the bytes to pack).
void ReadSevenZipProgressLine(std::string_view line, Progress& progress);
// rclone's statistics with --use-json-log: a JSON object with "stats": {"bytes",
// "totalBytes", ...}; or, in the one-line text form, "1.2 MiB / 3.4 MiB, 35%, ...".
void ReadRcloneStatsLine(std::string_view line, Progress& progress);
// rclone's one-line statistics: the bytes so far and the total, or none for any other line.
std::optional<std::pair<int64_t, int64_t>> ParseRcloneStatsText(std::string_view line);
// `text` without the statistics lines, so that an error text holds only what went wrong.
std::string DropRcloneStatsLines(const std::string& text);
// SQL Server's BACKUP ... WITH STATS messages: "10 percent processed."
void ReadSqlServerStatsLine(std::string_view line, Progress& progress);

// A ProcessSpec::onOutput that splits the output into lines and hands each to `read`.
std::function<void(std::string_view)> ProgressFromOutput(std::shared_ptr<Progress> progress,
                                                         void (*read)(std::string_view, Progress&));

}  // namespace cvagent
