/*
 * Posts reports to the server and keeps those it cannot deliver as JSON files on disk. deliver()
 * tries the post and hands a lasting outage to queueReport(), which stores path, body and time
 * under a name that sorts by time. FlushPendingReports() later reads the files back in that order,
 * checks them, posts them and removes them. The RFC 3339 functions write and read the stored time,
 * which decides when a report is too old to send. One mutex covers naming and the newest file
 * written, another keeps flushes apart.
 */
#include "protocol/reportqueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/paths.h"
#include "common/privatedir.h"
#include "common/settings.h"
#include "common/stopping.h"
#include "protocol/jsontext.h"
#include "protocol/types.h"

namespace cvagent::protocol {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards nameSeq and lastQueued. It is not recursive, so queueReport() takes it only after
// queueFileName() has let it go.
std::mutex nameMu;
int64_t nameSeq = 0;
// The newest queue file this process wrote (under nameMu).
std::string lastQueued;
// Held for a whole flush, network posts included, so two flushes in this process cannot send the
// same file twice.
std::mutex flushMu;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1970-01-01 the year is 1969 and doy is (153 * 10 + 2) / 5 + 0
  // = 306; with era 4 and yoe 369, doe is 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Zero padding makes the text order of the names the time order the flush relies on. The sequence
// number keeps names apart when two reports get the same nanosecond: time 5 and sequence 3 give
// 00000000000000000005-000003.json.
std::string queueFileName(Clock& clock) {
  std::lock_guard<std::mutex> g(nameMu);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
          .count();
  return fmt::format("{:020d}-{:06d}.json", ns, ++nameSeq);
}

}  // namespace

std::string pendingReportsDir() { return paths::Join(DataFolder(), "pending-reports"); }

// Decides between keeping and giving up: a 503, 429 or 408 is tried again and queued, while a 404
// ends deliver() at once and makes the flush drop the file. An error that carries no HTTP status
// counts as temporary.
bool retryable(const Error& err) {
  if (const auto* http = err.As<httpStatusError>()) {
    return http->Code >= 500 || http->Code == 429 || http->Code == 408;
  }
  return true;
}

std::string FormatRFC3339Nano(WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: ns = -1 gives secs 0 and frac
  // -1, corrected to secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::tm tm = LocalTime(static_cast<std::time_t>(secs));
  // The offset is the local calendar read back as if it were UTC.
  const int64_t localSecs = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // Two hours ahead of UTC gives 7200, written as +02:00 below.
  const int64_t offset = localSecs - secs;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits first, since leading zeros carry the value: 50000000 becomes 050000000
    // and then .05.
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    const int64_t a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(fmt::format("cannot parse {} as an RFC 3339 time", Quote(s))); };
  auto num = [&](size_t pos, size_t len, int64_t& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes first so that the fixed positions can be indexed: 19 characters of date
  // and time plus at least one for the zone.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so nanos stays below one billion.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: .5 is read as 5 with one digit and takes eight more factors of ten to
    // become 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    // num() checks its own range, but the colon is indexed directly and needs the length test
    // before it.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset is subtracted because a zone ahead of UTC shows a later time:
  // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  const int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; anything else would overflow.
  if (secs <= -9223372036 || secs >= 9223372036) return bad();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

Result<pendingReport> parsePendingReport(std::string_view text) {
  auto parsed = ParseOrderedJsonText(text);
  if (!parsed) return parsed.error();
  const nlohmann::ordered_json& j = *parsed;
  // find() on an array or a plain value just returns the end, so without this test such text would
  // pass as a record with no fields.
  if (!j.is_object()) return Error("not a JSON object");
  pendingReport r;
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("path is not a text");
    r.Path = it->get<std::string>();
  }
  if (auto it = j.find("body"); it != j.end()) r.Body = *it;
  if (auto it = j.find("queued_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Error("queued_at is not a text");
    r.QueuedAt = it->get<std::string>();
  }
  return r;
}

Result<checkedReport> checkPendingReport(std::string_view text) {
  // Tested before parsing, so an oversized file never costs the memory of a tree.
  if (text.size() > kMaxQueueFileBytes) {
    return Error(fmt::format("larger than {} bytes", kMaxQueueFileBytes));
  }
  auto report = parsePendingReport(text);
  if (!report) return report.error();
  // Only reports travel through the queue; any other path (or one naming another host) was
  // not written by us.
  if (report->Path != kReportPath && report->Path != kRestoreReportPath) {
    return Error("not a report endpoint");
  }
  WallTime queuedAt{};  // no time at all counts as long ago
  if (!report->QueuedAt.empty()) {
    auto t = ParseRFC3339(report->QueuedAt);
    if (!t) return t.error();
    queuedAt = *t;
  }
  return checkedReport{std::move(*report), queuedAt};
}

Result<std::string> readQueueFile(const std::string& file) {
  return ReadWholeFile(file, kMaxQueueFileBytes + 1);
}

Status queueReport(const std::string& path, const nlohmann::ordered_json& body, Clock& clock) {
  nlohmann::ordered_json record;
  record["path"] = path;
  record["body"] = body;
  record["queued_at"] = FormatRFC3339Nano(clock.WallNow());
  std::string content;
  try {
    // dump() throws on a string that is not valid UTF-8; the caller gets that as an ordinary
    // error.
    content = record.dump();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // The flush would drop it as damaged; better the caller hears of it now.
  if (content.size() > kMaxQueueFileBytes) {
    return Error(fmt::format("report of {} bytes is larger than the queue takes ({} bytes)",
                             content.size(), kMaxQueueFileBytes));
  }
  const std::string dir = pendingReportsDir();
  std::error_code ec;
  fs::create_directories(FsPath(dir), ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ErrorCodeText(ec)));
  // Best effort here; the flush restricts the folder again and says so when it cannot.
  (void)ProtectPrivateDir(dir);
  const std::string final = paths::Join(dir, queueFileName(clock));
  const std::string tmp = final + ".tmp";
  // Synced before the rename, and the rename synced too: a report that counts as handed
  // over survives a power loss whole.
  if (auto st = WritePrivateFile(tmp, content); !st) return st;
  // Readers only take ".json" names, so they never see a half-written report.
  if (auto st = DurableRename(tmp, final); !st) return st;
  // Taken after the rename, so lastQueued only names a file that was completely written.
  std::lock_guard<std::mutex> g(nameMu);
  // The one written last, not the largest name: the wall clock in the names can step back.
  lastQueued = final;
  return OkStatus();
}

bool queuedReportsWaiting() {
  std::string newest;
  {
    std::lock_guard<std::mutex> g(nameMu);
    newest = lastQueued;
  }
  // The flush goes oldest first, so once the newest is gone every older one is too.
  return !newest.empty() && PathExists(newest);
}

// Success here means the report is on disk, so callers treat it as handed over. If queueing fails
// too, the error carries both reasons.
Status queueAfterFailure(const APIClient& client, const std::string& path,
                         const nlohmann::ordered_json& body, const Error& reason, Clock& clock) {
  if (auto q = queueReport(path, body, clock); !q) {
    return Error(
        fmt::format("{} (and could not queue it: {})", reason.Message(), q.error().Message()));
  }
  if (client.logger != nullptr) {
    client.logger->Printf(
        "  report not delivered ({}) - queued, will be sent again on the next check-in",
        reason.Message());
  }
  return OkStatus();
}

Status deliver(const APIClient& client, const std::string& path, const nlohmann::ordered_json& body,
               Clock& clock) {
  // Dumped once, so all attempts send the same bytes.
  const std::string text = body.dump();
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Status st = client.postRaw(path, text);
    if (st) return st;
    // A refusal is returned without queueing, as sending the same report later would likely be
    // refused again.
    if (!retryable(st.error())) return st;
    last = st.error();
    // A stopping agent has seconds left: the queue keeps the report for the next start.
    if (AgentStopping()) break;
    // No pause follows the third attempt; kReportPauses has two entries, so index 2 would be past
    // its end.
    if (attempt < 2) clock.SleepFor(kReportPauses[attempt]);
  }
  return queueAfterFailure(client, path, body, *last, clock);
}

int FlushPendingReports(const APIClient& client, Log& logger, Clock& clock) {
  std::lock_guard<std::mutex> g(flushMu);
  const std::string dir = pendingReportsDir();
  std::error_code ec;
  fs::directory_iterator it(FsPath(dir), ec);
  // A folder that is missing or cannot be opened counts as an empty queue.
  if (ec) return 0;
  // Files here decide what is posted with our key: only we may write them.
  if (auto st = ProtectPrivateDir(dir); !st) {
    logger.Printf("Cannot restrict access to the queued reports folder {}: {}", dir,
                  st.error().Message());
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    const std::string name = PathText(it->path().filename());
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      names.push_back(name);
    }
  }
  // The list is fixed from here on: a report queued during the posts below waits for the next
  // flush.
  std::sort(names.begin(), names.end());
  const int total = static_cast<int>(names.size());
  int delivered = 0;
  for (const std::string& name : names) {
    const std::string file = paths::Join(dir, name);
    auto data = readQueueFile(file);
    // An unreadable file is left in place for the next flush, unlike a damaged one, which is
    // removed.
    if (!data) continue;
    auto checked = checkPendingReport(*data);
    if (!checked) {
      logger.Printf("Queued report {} is damaged - dropped", name);
      fs::remove(FsPath(file), ec);
      continue;
    }
    const pendingReport* report = &checked->Report;
    // The limit is 168 hours, seven days. A record without a time holds 1970 and is dropped here,
    // while a time in the future gives a negative age and is kept.
    if (clock.WallNow() - checked->QueuedAt > kMaxQueuedAge) {
      logger.Printf("Queued report {} is older than {} - dropped", name,
                    FormatDuration(kMaxQueuedAge));
      fs::remove(FsPath(file), ec);
      continue;
    }
    Status st = client.postRaw(report->Path, report->Body.dump());
    if (st) {
      ++delivered;
      // Removed only after the post succeeded: a crash in between sends the report again rather
      // than losing it.
      fs::remove(FsPath(file), ec);
      continue;
    }
    if (retryable(st.error())) {
      logger.Printf("Queued reports: server still unavailable ({}), {} left", st.error().Message(),
                    total - delivered);
      // Stopping keeps the order and spares the remaining files a post that would likely fail the
      // same way; they stay on disk.
      break;
    }
    logger.Printf("Queued report {} refused by the server ({}) - dropped", name,
                  st.error().Message());
    // A refused report must go, or it would be posted and refused again on later flushes.
    fs::remove(FsPath(file), ec);
  }
  if (delivered > 0) logger.Printf("Queued reports delivered: {}", delivered);
  return delivered;
}

}  // namespace cvagent::protocol
