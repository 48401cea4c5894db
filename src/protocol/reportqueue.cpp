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
#include "common/rfc3339.h"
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
std::timed_mutex flushMu;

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
  FlushOutcome out;
  std::unique_lock<std::timed_mutex> g(flushMu, std::defer_lock);
  if (const RequestCancel* cancel = CurrentRequestCancel()) {
    // Another flush may be stuck on a server that never answers; a cancel ends the wait.
    while (!g.try_lock_for(std::chrono::milliseconds(50))) {
      if (cancel->Cancelled()) return out;
    }
  } else {
    g.lock();
  }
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
