#include "postgres/errorlog.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "common/cp866.h"
#include "common/fs.h"

namespace cvagent::postgres {

namespace {

const std::regex& warningPattern() {
  static const std::regex re(R"(^\s*pg_dump:\s*(warning|detail):)");
  return re;
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Size of a readable, non-empty log; nothing otherwise.
std::optional<int64_t> logSize(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(FsPath(path), ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  auto size = std::filesystem::file_size(FsPath(path), ec);
  if (ec || size == 0) return std::nullopt;
  return static_cast<int64_t>(size);
}

// Calls `line` for every line (without its line feed and a carriage return before it).
Status eachLine(const std::string& path, const std::function<void(const std::string&)>& line) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) {
    return Wrap("open error log", Error(SystemErrorText(errno)));
  }
  std::string text;
  char buf[8192];
  auto emit = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    line(l);
    l.clear();
  };
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit(text);
      } else {
        text += buf[i];
        if (text.size() > kMaxLogLine) {
          return Wrap("read error log", Error("line longer than 64 KiB"));
        }
      }
    }
  }
  if (in.bad()) return Wrap("read error log", Error(SystemErrorText(errno)));
  if (!text.empty()) emit(text);
  return {};
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Drops a UTF-8 sequence cut short at the end and marks the cut with U+FFFD, so the text
// stays valid UTF-8 on its way into a JSON report.
std::string cutUTF8(const std::string& s, size_t limit) {
  std::string out = s.substr(0, limit);
  size_t i = out.size();
  size_t back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i > 0) {
    unsigned char lead = static_cast<unsigned char>(out[i - 1]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && back + 1 < need) {
      out.resize(i - 1);
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> GetCleanErrorSummary(const std::string& logPath,
                                                        const std::string& fullLogPath) {
  std::optional<int64_t> size = logSize(logPath);
  if (!size) return std::optional<std::string>();
  if (*size > kErrorLogParseLimit) {
    return std::optional<std::string>(fmt::format(
        "Error log is {:.1f} MB - too large to parse inline. Likely a large number of non-fatal "
        "'could not resolve dependency loop' pg_dump warnings (happens with circular/mutual "
        "foreign keys between tables). See full log file: {}",
        mib(*size), fullLogPath));
  }
  std::vector<std::string> kept;
  int warnings = 0;
  Status st = eachLine(logPath, [&](const std::string& raw) {
    std::string line = DecodeCP866(raw);
    if (std::regex_search(line, warningPattern())) {
      ++warnings;
    } else if (!blank(line) && kept.size() < kMaxRetainedLines) {
      kept.push_back(line);
    }
  });
  if (!st.ok()) return st.error();
  if (warnings > 0) {
    kept.push_back(fmt::format(
        "{} non-fatal pg_dump warning(s): 'could not resolve dependency loop'. Happens when "
        "tables reference each other circularly (A -> B -> A) - any schema with mutual foreign "
        "keys can trigger it; the dump completes normally despite these.",
        warnings));
  }
  if (kept.empty()) kept.push_back("(empty error output)");
  kept.push_back("Full log file: " + fullLogPath);
  std::string summary;
  for (size_t i = 0; i < kept.size(); ++i) summary += (i > 0 ? "\n" : "") + kept[i];
  if (summary.size() > kMaxSummaryBytes) {
    summary = cutUTF8(summary, kMaxSummaryBytes) + "\n... (truncated, see full log file above)";
  }
  return std::optional<std::string>(summary);
}

Result<std::optional<std::string>> GetWarningSummary(const std::string& logPath) {
  std::optional<int64_t> size = logSize(logPath);
  if (!size) return std::optional<std::string>();
  if (*size > kErrorLogParseLimit) {
    return std::optional<std::string>(fmt::format(
        "Error log was {:.1f} MB (not parsed in detail; dump still completed successfully).",
        mib(*size)));
  }
  int warnings = 0;
  Status st = eachLine(logPath, [&](const std::string& line) {
    if (std::regex_search(line, warningPattern())) ++warnings;
  });
  if (!st.ok()) return st.error();
  if (warnings == 0) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format(
      "{} non-fatal pg_dump warning(s) during an otherwise successful dump: 'could not resolve "
      "dependency loop' - happens with circular/mutual foreign keys between tables; does not "
      "affect the result.",
      warnings));
}

}  // namespace cvagent::postgres
