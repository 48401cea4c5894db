/*
 * Turns a pg_dump error log into a failure summary, a warning sentence or a trimmed copy in a
 * folder. Each of the three first asks logSize, which treats a missing, unreadable and empty log
 * alike: the summaries then give no text, while the copy is refused. The two summaries share the
 * line reader and the warning pattern, and above kErrorLogParseLimit they only state the size. The
 * copy is finished before older copies are pruned, so pruning cannot turn a written copy into a
 * failure.
 */
#include "postgres/errorlog.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"

namespace cvagent::postgres {

namespace {

// Matches detail lines as well, so a warning followed by its detail adds two to a count.
const std::regex& warningPattern() {
  static const std::regex re(R"(^\s*pg_dump:\s*(warning|detail):)");
  return re;
}

const std::regex& detailPattern() {
  static const std::regex re(R"(^\s*pg_dump:\s*detail:)");
  return re;
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Size of a readable, non-empty log; nothing otherwise.
std::optional<int64_t> logSize(const std::string& path) {
  // The error_code overloads keep a log that vanishes between the two calls from throwing; it
  // counts as no log.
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
  // The read that reaches the end sets the fail state but still delivers gcount() bytes, so the
  // short last block is handled before the loop stops.
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit(text);
      } else {
        text += buf[i];
        // Checked while the line grows, so a log without line feeds cannot fill memory. The whole
        // read fails then, and lines already handed out do not count as a result.
        if (text.size() > kMaxLogLine) {
          return Wrap("read error log", Error("line longer than 64 KiB"));
        }
      }
    }
  }
  if (in.bad()) return Wrap("read error log", Error(SystemErrorText(errno)));
  // A last line without a line feed still counts; a log that ends in one adds no empty line.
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
  // Steps back over the continuation bytes at the end to find their lead byte. With E2 82 left of
  // a three-byte character, back is 1 and need is 3, so both bytes go and the mark takes their
  // place. The mark is three bytes long, so the result can exceed the limit by up to two.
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
  // A detail line belongs to the line before it: it explains an error as often as a
  // warning (the server's own message after "query failed").
  enum class Last { kWarning, kKept, kDropped } last = Last::kWarning;
  Status st = eachLine(logPath, [&](const std::string& raw) {
    std::string line = DecodeCP866(raw);
    const bool detail = std::regex_search(line, detailPattern());
    if (detail && last == Last::kDropped) return;
    // A detail shares the fate of the line before it. For error, detail, warning, detail the first
    // two are kept and the last two counted. Blank lines leave `last` as it is, so a detail after
    // one still belongs to the earlier line.
    if (detail ? last == Last::kWarning : std::regex_search(line, warningPattern())) {
      ++warnings;
      last = Last::kWarning;
    } else if (!blank(line)) {
      // Reading goes on once the list is full, because later warnings must still be counted.
      if (kept.size() < kMaxRetainedLines) {
        kept.push_back(line);
        last = Last::kKept;
      } else {
        last = Last::kDropped;
      }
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
  // Reached with nothing kept only when the log holds blank lines alone, since any warning has
  // already added its sentence.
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
    // The raw bytes will do here: the pattern is plain ASCII, which CP866 shares.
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

Result<std::string> KeepFullLog(const std::string& logPath, const std::string& folder,
                                std::chrono::system_clock::time_point now) {
  std::optional<int64_t> size = logSize(logPath);
  if (!size) return Error("the log is empty");
  std::ifstream in(FsPath(logPath), std::ios::binary);
  if (!in) return Wrap("open error log", Error(SystemErrorText(errno)));
  if (Status made = CreateDirs(folder); !made) return made.error();

  char stamp[32];
  std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(now));
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  // The random part keeps two copies made within the same second apart.
  const std::string copy =
      paths::Join(folder, std::string(kKeptFullLogPrefix) + stamp + "-" + randomHex(4) + ".log");
  std::ofstream out(FsPath(copy), std::ios::binary | std::ios::trunc);
  if (!out) return SystemError(errno, "create {}", copy);
  if (*size > kKeptFullLogBytes) {
    // A flood of warnings ahead of the real error: keep the end.
    in.seekg(*size - kKeptFullLogBytes);
    // For a log of 26214400 bytes the copy skips the first 5242880 and says so in its first line;
    // the text after that may begin in the middle of a line.
    out << fmt::format("(the first {} bytes of this log are left out)\n",
                       *size - kKeptFullLogBytes);
  }
  std::vector<char> buf(1 << 16);
  while (in && out) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) out.write(buf.data(), in.gcount());
  }
  // Reaching the end also sets the fail state, so only bad() tells a real read error from a
  // finished copy.
  const bool readFailed = in.bad();
  // Closed before the test, because buffered bytes may fail to reach the disk only now.
  out.close();
  if (readFailed || !out) {
    const std::string reason = readFailed ? "read error log" : "write " + copy;
    const int err = errno;
    (void)RemoveFile(copy);
    return SystemError(err, "{}", reason);
  }

  // Only the newest copies stay; names sort by their time.
  static std::mutex pruneMu;
  // Held through listing and removal, so two threads of this process do not prune the same folder
  // at once.
  std::lock_guard<std::mutex> lock(pruneMu);
  std::vector<std::string> kept;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(FsPath(folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    // Other files in the folder are left alone: only names with both the prefix and the ending are
    // candidates.
    if (name.rfind(kKeptFullLogPrefix, 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".log") == 0) {
      kept.push_back(name);
    }
  }
  std::sort(kept.begin(), kept.end());
  const std::string own = paths::Base(copy);
  // Adding on the left avoids an unsigned underflow when there are few copies. With 23 copies
  // indexes 0 to 2 are removed, with 20 or fewer none.
  for (size_t i = 0; i + kKeptFullLogs < kept.size(); ++i) {
    // After the clock was set back the new copy may sort among the oldest; it must stay, since its
    // path is returned.
    if (kept[i] != own) (void)RemoveFile(paths::Join(folder, kept[i]));
  }
  return copy;
}

}  // namespace cvagent::postgres
