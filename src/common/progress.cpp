#include "common/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace cvagent {

namespace {

std::string oneOrNoDecimal(double v, const char* unit) {
  // 9.96 would print as "10.0": decide on the rounded value.
  if (std::round(v * 10) / 10 < 10) return fmt::format("{:.1f} {}", v, unit);
  return fmt::format("{:.0f} {}", v, unit);
}

std::string percentText(double p) {
  return fmt::format("{}%", static_cast<int>(std::floor(std::clamp(p, 0.0, 100.0))));
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  if (bytes < 0) bytes = 0;
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes) / 1024;
  size_t u = 0;
  // Move up a unit once the rounded figure would reach 1024.
  while (u + 1 < std::size(kUnits) && std::round(v) >= 1024) {
    v /= 1024;
    ++u;
  }
  return oneOrNoDecimal(v, kUnits[u]);
}

std::string FormatSecondsLeft(double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  const int64_t s = std::llround(std::min(seconds, 1e9));
  if (s < 90) return fmt::format("{} s", std::max<int64_t>(s, 1));
  const int64_t m = (s + 30) / 60;
  if (m < 90) return fmt::format("{} min", m);
  return fmt::format("{} h {} min", m / 60, m % 60);
}

std::string FormatProgress(const ProgressView& v) {
  std::string out;
  std::optional<double> left;
  const bool bytesKnown = v.done > 0 || v.total.has_value();
  if (bytesKnown) {
    out = FormatBytes(v.done);
    if (v.total && v.kind == TotalKind::kExact) {
      const int64_t total = std::max(*v.total, v.done);
      out += " of " + FormatBytes(total) + " (" +
             percentText(100.0 * static_cast<double>(v.done) / static_cast<double>(total)) + ")";
      if (v.rate && *v.rate > 0 && v.done < total) {
        left = static_cast<double>(total - v.done) / *v.rate;
      }
    } else if (v.total && v.done < *v.total) {
      // An estimate already passed says nothing any more.
      out += " of about " + FormatBytes(*v.total);
      if (v.rate && *v.rate > 0) left = static_cast<double>(*v.total - v.done) / *v.rate;
    }
    if (v.rate && *v.rate > 0) {
      out += ", " + FormatBytes(static_cast<int64_t>(std::llround(*v.rate))) + "/s";
    }
  } else if (v.percent) {
    out = percentText(*v.percent);
    if (v.percentRate && *v.percentRate > 0 && *v.percent < 100) {
      left = (100.0 - *v.percent) / *v.percentRate;
    }
  }
  if (left) out += ", about " + FormatSecondsLeft(*left) + " left";
  return out;
}

void Progress::SetTotal(int64_t bytes, TotalKind kind) {
  std::lock_guard<std::mutex> g(mu_);
  if (bytes <= 0) {
    total_.reset();
    return;
  }
  total_ = bytes;
  kind_ = kind;
}

void Progress::sampleLocked(int64_t value) {
  const TimePoint now = clock_.Now();
  if (!samples_.empty() && samples_.back().first == now) {
    samples_.back().second = value;
  } else {
    samples_.emplace_back(now, value);
  }
  // Keep one sample older than the window as its start.
  while (samples_.size() > 2 && samples_[1].first <= now - kRateWindow) samples_.pop_front();
}

void Progress::SetDone(int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (bytes < done_) return;
  done_ = bytes;
  if (percent_) samples_.clear();
  percent_.reset();
  sampleLocked(done_);
}

void Progress::AddDone(int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  if (bytes <= 0) return;
  done_ += bytes;
  if (percent_) samples_.clear();
  percent_.reset();
  sampleLocked(done_);
}

void Progress::SetPercent(double percent) {
  if (!(percent >= 0)) return;
  std::lock_guard<std::mutex> g(mu_);
  percent = std::min(percent, 100.0);
  if (done_ > 0 || (percent_ && percent < *percent_)) return;
  percent_ = percent;
  // Percentages are sampled in millionths, so one window serves both kinds.
  sampleLocked(static_cast<int64_t>(std::llround(percent * 1e6)));
}

ProgressView Progress::View() {
  std::lock_guard<std::mutex> g(mu_);
  ProgressView v;
  v.done = done_;
  v.total = total_;
  v.kind = kind_;
  v.percent = percent_;
  if (samples_.size() >= 2) {
    const auto& [t0, b0] = samples_.front();
    const auto& [t1, b1] = samples_.back();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // A reader that has gone quiet gives no rate: the tool may be stuck.
    if (secs > 0 && clock_.Now() - t1 < kQuiet) {
      const double r = static_cast<double>(b1 - b0) / secs;
      if (percent_) {
        v.percentRate = r / 1e6;
      } else {
        v.rate = r;
      }
    }
  }
  return v;
}

std::string WithProgress(const std::string& activity, Progress* progress) {
  if (progress == nullptr) return activity;
  std::string text = progress->Text();
  if (text.empty()) return activity;
  return activity + ": " + text;
}

void LineSplitter::Feed(std::string_view piece) {
  for (char c : piece) {
    if (c == '\n' || c == '\r' || c == '\b') {
      Finish();
      continue;
    }
    if (line_.size() < maxLine_) line_.push_back(c);
  }
}

void LineSplitter::Finish() {
  if (line_.find_first_not_of(' ') != std::string::npos) onLine_(line_);
  line_.clear();
}

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A leading "NN%" (digits only, as the tools print it).
std::optional<double> leadingPercent(std::string_view s) {
  s = trimSpaces(s);
  size_t i = 0;
  while (i < s.size() && i < 3 && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0 || i >= s.size() || s[i] != '%') return std::nullopt;
  return std::atof(std::string(s.substr(0, i)).c_str());
}

// "1.234 MiB", "12 B", "3.4 GiB" (rclone's binary units) as bytes.
std::optional<int64_t> rcloneSize(std::string_view s) {
  s = trimSpaces(s);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string num(s.substr(0, sp));
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (end == num.c_str() || *end != '\0' || v < 0) return std::nullopt;
  std::string_view unit = trimSpaces(s.substr(sp + 1));
  static const std::pair<std::string_view, double> kUnits[] = {{"B", 1},
                                                               {"KiB", 1024.0},
                                                               {"MiB", 1048576.0},
                                                               {"GiB", 1073741824.0},
                                                               {"TiB", 1099511627776.0},
                                                               {"PiB", 1125899906842624.0}};
  for (const auto& [name, mult] : kUnits) {
    if (unit == name) return static_cast<int64_t>(std::llround(v * mult));
  }
  return std::nullopt;
}

}  // namespace

void ReadSevenZipProgressLine(std::string_view line, Progress& progress) {
  if (auto p = leadingPercent(line)) progress.SetPercent(*p);
}

void ReadRcloneStatsLine(std::string_view line, Progress& progress) {
  line = trimSpaces(line);
  if (!line.empty() && line.front() == '{') {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    auto stats = j.find("stats");
    if (stats == j.end() || !stats->is_object()) return;
    auto num = [&](const char* key) -> std::optional<int64_t> {
      auto it = stats->find(key);
      if (it == stats->end() || !it->is_number()) return std::nullopt;
      return it->get<int64_t>();
    };
    if (auto total = num("totalBytes")) progress.SetTotal(*total, TotalKind::kExact);
    if (auto bytes = num("bytes")) progress.SetDone(*bytes);
    return;
  }
  if (auto stats = ParseRcloneStatsText(line)) {
    progress.SetTotal(stats->second, TotalKind::kExact);
    progress.SetDone(stats->first);
  }
}

std::optional<std::pair<int64_t, int64_t>> ParseRcloneStatsText(std::string_view line) {
  // "<date> <time> NOTICE:    1.2 MiB / 3.4 MiB, 35%, 1.1 MiB/s, ETA 2s"
  size_t slash = line.find(" / ");
  if (slash == std::string_view::npos) return std::nullopt;
  size_t colon = line.rfind(':', slash);
  size_t start = colon == std::string_view::npos ? 0 : colon + 1;
  size_t comma = line.find(", ", slash);
  if (comma == std::string_view::npos) return std::nullopt;
  auto done = rcloneSize(line.substr(start, slash - start));
  auto total = rcloneSize(line.substr(slash + 3, comma - slash - 3));
  if (!done || !total) return std::nullopt;
  return std::make_pair(*done, *total);
}

std::string DropRcloneStatsLines(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    if (!ParseRcloneStatsText(line)) out.append(line);
    pos = end;
  }
  return out;
}

void ReadSqlServerStatsLine(std::string_view line, Progress& progress) {
  line = trimSpaces(line);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(sp + 1).rfind("percent processed", 0) != 0) {
    return;
  }
  std::string num(line.substr(0, sp));
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (end != num.c_str() && *end == '\0') progress.SetPercent(v);
}

std::function<void(std::string_view)> ProgressFromOutput(std::shared_ptr<Progress> progress,
                                                         void (*read)(std::string_view,
                                                                      Progress&)) {
  auto splitter = std::make_shared<LineSplitter>(
      [progress, read](std::string_view line) { read(line, *progress); });
  return [splitter](std::string_view piece) { splitter->Feed(piece); };
}

}  // namespace cvagent
