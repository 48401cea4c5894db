#include "protocol/reportqueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "common/cleanup.h"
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

std::mutex nameMu;
int64_t nameSeq = 0;
// The time part of the newest name made; names never go back, also when the wall clock does.
int64_t lastNameNs = 0;
bool folderScanned = false;
// Names of reports whose attempt is under way (under nameMu).
std::set<std::string> heldNames;
std::mutex flushMu;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isQueueName(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The time part of the largest queue file name left by an earlier run: a clock set back
// across a restart must not put new reports ahead of old ones.
int64_t newestQueuedNs() {
  int64_t newest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(FsPath(pendingReportsDir()), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = PathText(it->path().filename());
    if (!isQueueName(name) || name.size() < 20) continue;
    int64_t ns = 0;
    bool digits = true;
    for (size_t i = 0; i < 20 && digits; ++i) {
      digits = name[i] >= '0' && name[i] <= '9';
      // Names far beyond any real time are not ours; they must not push ours to overflow.
      if (digits && ns < (int64_t{1} << 61) / 10) ns = ns * 10 + (name[i] - '0');
    }
    if (digits && ns < (int64_t{1} << 61)) newest = std::max(newest, ns);
  }
  return newest;
}

std::string queueFileName(Clock& clock) {
  std::lock_guard<std::mutex> g(nameMu);
  if (!folderScanned) {
    folderScanned = true;
    lastNameNs = newestQueuedNs();
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
          .count();
  lastNameNs = std::max<int64_t>(now, lastNameNs + 1);
  return fmt::format("{:020d}-{:06d}.json", lastNameNs, ++nameSeq);
}

std::optional<std::string> firstHeldName() {
  std::lock_guard<std::mutex> g(nameMu);
  if (heldNames.empty()) return std::nullopt;
  return *heldNames.begin();
}

}  // namespace

std::string pendingReportsDir() { return paths::Join(DataFolder(), "pending-reports"); }

bool retryable(const Error& err) {
  if (const auto* http = err.As<httpStatusError>()) {
    // A redirect is not followed (the pinned connection stays where it is), but it is no
    // refusal either: a maintenance proxy answers that way while the server is away.
    return http->Code >= 500 || http->Code == 429 || http->Code == 408 ||
           (http->Code >= 300 && http->Code <= 399);
  }
  return true;
}

std::string FormatRFC3339Nano(WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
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
  const int64_t offset = localSecs - secs;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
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
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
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

std::string ReserveQueueName(Clock& clock) {
  std::string name = queueFileName(clock);
  std::lock_guard<std::mutex> g(nameMu);
  heldNames.insert(name);
  return name;
}

void ReleaseQueueName(const std::string& name) {
  std::lock_guard<std::mutex> g(nameMu);
  heldNames.erase(name);
}

Status queueReportAs(const std::string& name, const std::string& path,
                     const nlohmann::ordered_json& body, Clock& clock) {
  nlohmann::ordered_json record;
  record["path"] = path;
  record["body"] = body;
  record["queued_at"] = FormatRFC3339Nano(clock.WallNow());
  std::string content;
  try {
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
  const std::string final = paths::Join(dir, name);
  const std::string tmp = final + ".tmp";
  // Synced before the rename, and the rename synced too: a report that counts as handed
  // over survives a power loss whole.
  if (auto st = WritePrivateFile(tmp, content); !st) return st;
  // Readers only take ".json" names, so they never see a half-written report.
  if (auto st = DurableRename(tmp, final); !st) return st;
  ReleaseQueueName(name);
  return OkStatus();
}

Status queueReport(const std::string& path, const nlohmann::ordered_json& body, Clock& clock) {
  const std::string name = ReserveQueueName(clock);
  Status st = queueReportAs(name, path, body, clock);
  if (!st) ReleaseQueueName(name);
  return st;
}

bool queuedReportsWaiting() {
  std::error_code ec;
  for (fs::directory_iterator it(FsPath(pendingReportsDir()), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) && isQueueName(PathText(it->path().filename()))) return true;
  }
  return false;
}

Status queueAfterFailureAs(const std::string& name, const APIClient& client,
                           const std::string& path, const nlohmann::ordered_json& body,
                           const std::optional<Error>& reason, Clock& clock) {
  if (auto q = queueReportAs(name, path, body, clock); !q) {
    return Error(fmt::format("{} (and could not queue it: {})",
                             reason ? reason->Message() : "an earlier report was being sent",
                             q.error().Message()));
  }
  if (reason && client.logger != nullptr) {
    client.logger->Printf(
        "  report not delivered ({}) - queued, will be sent again on the next check-in",
        reason->Message());
  }
  return OkStatus();
}

Status queueAfterFailure(const APIClient& client, const std::string& path,
                         const nlohmann::ordered_json& body, const Error& reason, Clock& clock) {
  const std::string name = ReserveQueueName(clock);
  Status st = queueAfterFailureAs(name, client, path, body, reason, clock);
  if (!st) ReleaseQueueName(name);
  return st;
}

Status deliver(const APIClient& client, const std::string& path, const nlohmann::ordered_json& body,
               Clock& clock) {
  // The report's place in the order is taken now; if it cannot go at once it waits on disk
  // under that name, so a kill during the retries loses nothing.
  const std::string name = ReserveQueueName(clock);
  Cleanup release([&] { ReleaseQueueName(name); });
  if (queuedReportsWaiting()) {
    return queueAfterFailureAs(name, client, path, body,
                               Error("reports queued earlier are still waiting"), clock);
  }
  const std::string text = body.dump();
  std::optional<Error> last;
  Status queued = Error("not queued");
  int attempt = 0;
  for (; attempt < 3; ++attempt) {
    Status st = client.postRaw(path, text);
    if (st) return st;
    if (!retryable(st.error())) return st;
    last = st.error();
    queued = queueAfterFailureAs(name, client, path, body, last, clock);
    if (queued) break;
    // The disk refused it: the report stays here for the next attempt.
    if (AgentStopping()) break;
    if (attempt < 2) clock.SleepFor(kReportPauses[attempt]);
  }
  if (!queued) return queued;
  // On disk now; the rest of the retry schedule goes through the queue, oldest first.
  const std::string file = paths::Join(pendingReportsDir(), name);
  for (int pause = attempt; pause < 2; ++pause) {
    // A stopping agent has seconds left: the queue keeps the report for the next start.
    if (AgentStopping()) break;
    clock.SleepFor(kReportPauses[pause]);
    if (AgentStopping() || !PathExists(file)) break;
    if (FlushQueuedReports(client, client.logger, clock, true).complete) break;
  }
  return OkStatus();
}

namespace {

FlushOutcome flushQueue(const APIClient& client, Log* logger, Clock& clock, bool quiet,
                        bool sayDelivered) {
  Log& log = logger != nullptr ? *logger : NullLog();
  std::lock_guard<std::mutex> g(flushMu);
  FlushOutcome out;
  const std::string dir = pendingReportsDir();
  std::error_code ec;
  fs::directory_iterator it(FsPath(dir), ec);
  if (ec) {
    out.complete = true;
    return out;
  }
  // Files here decide what is posted with our key: only we may write them.
  if (auto st = ProtectPrivateDir(dir); !st) {
    log.Printf("Cannot restrict access to the queued reports folder {}: {}", dir, st.error().Message());
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    const std::string name = PathText(it->path().filename());
    if (isQueueName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  const int total = static_cast<int>(names.size());
  out.complete = true;
  for (const std::string& name : names) {
    // A report whose attempt is under way comes first; it is sent, or queued under its
    // name, by whoever holds it.
    if (auto held = firstHeldName(); held && name >= *held) {
      out.complete = false;
      break;
    }
    const std::string file = paths::Join(dir, name);
    auto data = readQueueFile(file);
    if (!data) continue;
    auto checked = checkPendingReport(*data);
    if (!checked) {
      log.Printf("Queued report {} is damaged - dropped", name);
      fs::remove(FsPath(file), ec);
      continue;
    }
    const pendingReport* report = &checked->Report;
    if (clock.WallNow() - checked->QueuedAt > kMaxQueuedAge) {
      log.Printf("Queued report {} is older than {} - dropped", name, FormatDuration(kMaxQueuedAge));
      fs::remove(FsPath(file), ec);
      continue;
    }
    Status st = client.postRaw(report->Path, report->Body.dump());
    if (st) {
      ++out.delivered;
      fs::remove(FsPath(file), ec);
      continue;
    }
    if (retryable(st.error())) {
      if (!quiet) {
        log.Printf("Queued reports: server still unavailable ({}), {} left", st.error().Message(),
            total - out.delivered);
      }
      out.complete = false;
      out.unavailable = st.error();
      break;
    }
    log.Printf("Queued report {} refused by the server ({}) - dropped", name, st.error().Message());
    fs::remove(FsPath(file), ec);
  }
  if (out.delivered > 0 && sayDelivered) log.Printf("Queued reports delivered: {}", out.delivered);
  return out;
}

}  // namespace

int FlushPendingReports(const APIClient& client, Log& logger, Clock& clock) {
  return flushQueue(client, &logger, clock, false, true).delivered;
}

FlushOutcome FlushQueuedReports(const APIClient& client, Log* logger, Clock& clock,
                                bool sayDelivered) {
  return flushQueue(client, logger, clock, true, sayDelivered);
}

}  // namespace cvagent::protocol
