/*
 * Bounds what a tool's output adds to a message: text of up to twice `keep` bytes goes in whole,
 * longer text as its two ends with a note between them. NewToolLog makes an empty log, and
 * TakeToolLog later reads it through BoundedFileText and removes it unless the text was cut.
 * BoundedToolText applies the same limit to text in memory and makes a log only when it cuts. New
 * logs get their place from toolLogSlot, which prunes old ones first.
 */
#include "common/tooloutput.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "common/cp866.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/privatedir.h"
#include "common/settings.h"

namespace cvagent {

namespace {

constexpr const char* kToolLogDirName = "tool-logs";
constexpr std::string_view kToolLogPrefix = "tool_";
constexpr std::string_view kToolLogExt = ".log";
// "tool_" + "20270104T225301.123456Z" + "_" + 16 hex digits + ".log"
constexpr std::size_t kToolLogNameSize = 5 + 23 + 1 + 16 + 4;

// Tests length, prefix and extension only, so that pruning passes over files named otherwise.
bool toolLogName(std::string_view name) {
  return name.size() == kToolLogNameSize &&
         name.substr(0, kToolLogPrefix.size()) == kToolLogPrefix &&
         name.substr(name.size() - kToolLogExt.size()) == kToolLogExt;
}

// To the microsecond, so that names sort as the logs were made.
std::string utcStamp() {
  const auto at = std::chrono::system_clock::now();
  const std::time_t now = std::chrono::system_clock::to_time_t(at);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  // Fixed-width, zero-padded fields keep the stamp at the 23 characters counted in
  // kToolLogNameSize and make name order match time order.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Drops a UTF-8 sequence cut at the end of `head`.
void dropCutSequenceAtEnd(std::string& head) {
  // Walks back to the last lead byte, at most four bytes. A head ending in E2 82 finds E2 at back
  // 2, which needs 3 bytes, so both are dropped; a complete sequence stays.
  for (std::size_t back = 1; back <= 4 && back <= head.size(); ++back) {
    const auto c = static_cast<unsigned char>(head[head.size() - back]);
    if (c < 0x80) return;
    if ((c & 0xC0) == 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (back < need) head.resize(head.size() - back);
      return;
    }
  }
}

// Drops the rest of a UTF-8 sequence cut at the start of `tail`.
void dropCutSequenceAtStart(std::string& tail) {
  std::size_t n = 0;
  while (n < 3 && n < tail.size() && continuationByte(tail[n])) ++n;
  // A UTF-8 sequence has at most three bytes after its lead, so no more than three are removed.
  tail.erase(0, n);
}

// `head` and `tail` of a text of `size` bytes, each decoded on its own: a cut must not turn
// UTF-8 text into code page 866.
std::string joinEnds(std::string head, std::string tail, uint64_t size, std::string_view tool,
                     const std::string& logPath) {
  dropCutSequenceAtEnd(head);
  dropCutSequenceAtStart(tail);
  // Counted after the trimming, so dropped sequence bytes are included: 100000 bytes with ends of
  // 32766 and 32768 leave out 34466.
  const uint64_t omitted = size - head.size() - tail.size();
  const std::string where =
      logPath.empty() ? std::string() : fmt::format("; the whole text is in {}", logPath);
  return TrimSpace(fmt::format("{}\n[... {} bytes of {}'s messages left out{} ...]\n{}",
                               DecodeCP866(head), omitted, tool, where, DecodeCP866(tail)));
}

// An ended child's handle on its log may linger a moment on Windows.
void removeSoon(const std::string& path) {
  // Tries for about three seconds, then gives up silently and leaves the file where it is.
  for (int i = 0; i < 30; ++i) {
    (void)RemoveFile(path);
    if (!PathExists(path)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string ToolLogFolder() { return paths::Join(DataFolder(), kToolLogDirName); }

namespace {

// The tool log folder, with room made for one more log, and the new log's name.
Result<std::pair<DirHandle, std::string>> toolLogSlot() {
  auto dir = OpenPrivateDir(DataFolder(), kToolLogDirName, nullptr, false);
  if (!dir) return Wrap("open the tool log folder", dir.error());
  // A folder that cannot be listed only skips the pruning; the new log is still made.
  if (auto names = dir->List()) {
    // The loop below leaves one place free: with 25 logs and a limit of 20 it removes the six
    // oldest, and the new log makes 20 again.
    std::vector<std::string> own;
    for (const std::string& n : *names) {
      if (toolLogName(n)) own.push_back(n);
    }
    // Sorted by name is sorted by time.
    for (std::size_t k = 0; k + kToolLogsKept <= own.size(); ++k) (void)dir->Remove(own[k]);
  }
  std::string name =
      std::string(kToolLogPrefix) + utcStamp() + "_" + randomHex(8) + std::string(kToolLogExt);
  // The open folder handle goes along with the name, so the caller can create the file through it
  // or ask it for the full path.
  return std::make_pair(std::move(*dir), std::move(name));
}

}  // namespace

Result<std::string> NewToolLog() {
  auto slot = toolLogSlot();
  if (!slot) return slot.error();
  if (Status st = slot->first.WriteNewFile(slot->second, ""); !st) {
    return Wrap("create a tool log", st.error());
  }
  return slot->first.PathOf(slot->second);
}

Result<std::string> KeepAsToolLog(const std::string& path) {
  auto slot = toolLogSlot();
  if (!slot) return slot.error();
  const std::string to = slot->first.PathOf(slot->second);
  if (Status st = RenameNoReplace(path, to); !st) return Wrap("keep the tool log", st.error());
  return to;
}

ToolText BoundedFileText(const std::string& path, std::string_view tool, std::size_t keep,
                         const std::string& logPath) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end <= 0) return {};
  const auto size = static_cast<uint64_t>(end);
  // Returns fewer bytes than asked when the file ends early. The stream state is cleared because a
  // short read sets the fail bit, which would make the next read fail too.
  auto readAt = [&](uint64_t at, std::size_t n) {
    std::string buf(n, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    buf.resize(static_cast<std::size_t>(in.gcount()));
    in.clear();
    return buf;
  };
  if (size <= 2 * static_cast<uint64_t>(keep)) {
    return {TrimSpace(DecodeCP866(readAt(0, static_cast<std::size_t>(size)))), false};
  }
  // The size is above twice `keep` here, so the two ends cannot overlap.
  return {joinEnds(readAt(0, keep), readAt(size - keep, keep), size, tool, logPath), true};
}

std::string BoundedToolText(std::string_view text, std::string_view tool, std::size_t keep) {
  if (text.size() <= 2 * keep) return TrimSpace(DecodeCP866(text));
  std::string logPath;
  // If the log cannot be made or written, logPath stays empty and the note names no file; the
  // shortened text is still returned.
  if (auto log = NewToolLog()) {
    if (WritePrivateFile(*log, text)) logPath = *log;
  }
  return joinEnds(std::string(text.substr(0, keep)), std::string(text.substr(text.size() - keep)),
                  text.size(), tool, logPath);
}

std::string TakeToolLog(const std::string& path, std::string_view tool, std::size_t keep) {
  // `path` is also passed as the log path, because a file whose text was cut stays and the note
  // must name it.
  ToolText t = BoundedFileText(path, tool, keep, path);
  if (!t.cut) removeSoon(path);
  return std::move(t.text);
}

}  // namespace cvagent
