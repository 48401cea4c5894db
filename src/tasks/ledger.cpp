/*
 * Keeps a JSON list of copies with their digests and reads a part of them again once a day to find
 * those that changed. Recording appends an entry and trims the oldest; the re-check starts at the
 * stored position `next`, walks its share round the list and stores where it stopped. Both load
 * the whole file, change it and save it under one mutex, but the re-check lets go of the mutex
 * while it reads the copies, which may take long. A background thread looks every hour whether a
 * re-check is due.
 */
#include "tasks/ledger.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "common/settings.h"

namespace cvagent::tasks {
namespace {

// One mutex for every ledger path; it orders the threads of this process only.
std::mutex& ledgerMutex() {
  static std::mutex mu;
  return mu;
}

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A damaged or missing ledger starts afresh: it only ever adds checks.
nlohmann::json loadLedger(const std::string& ledger) {
  nlohmann::json j;
  if (auto text = ReadWholeFile(ledger, 64u << 20)) {
    try {
      j = nlohmann::json::parse(*text);
    } catch (const std::exception&) {
      j = nlohmann::json();
    }
  }
  // From here on each of the four fields exists with the type the callers read, so they can use
  // get() on them without a test of their own. The entries inside "copies" are not looked at.
  if (!j.is_object()) j = nlohmann::json::object();
  if (!j.contains("copies") || !j["copies"].is_array()) j["copies"] = nlohmann::json::array();
  if (!j.contains("next") || !j["next"].is_number_unsigned()) j["next"] = 0;
  if (!j.contains("last_recheck") || !j["last_recheck"].is_number_integer()) j["last_recheck"] = 0;
  return j;
}

Status saveLedger(const std::string& ledger, const nlohmann::json& j) {
  // Written beside the ledger and renamed over it, so a write that fails halfway leaves the old
  // ledger in place.
  const std::string tmp = ledger + ".tmp";
  if (Status st = WritePrivateFile(tmp, j.dump()); !st) return st;
  return DurableRename(tmp, ledger);
}

}  // namespace

std::string CopyLedgerPath() { return paths::Join(DataFolder(), "copy-ledger.json"); }

Status RecordCopyIn(const std::string& ledger, const std::string& path, bool isFile,
                    const CopyDigest& digest, WallTime now, size_t maxCopies) {
  // Held from load to save: two units recording at once would otherwise each save a list without
  // the other's copy.
  std::lock_guard<std::mutex> g(ledgerMutex());
  if (!PathExists(paths::Dir(ledger))) {
    if (Status made = CreateDirs(paths::Dir(ledger)); !made) return made;
  }
  nlohmann::json j = loadLedger(ledger);
  nlohmann::json& copies = j["copies"];
  copies.push_back({{"path", path},
                    {"file", isFile},
                    {"size", digest.size},
                    {"sha256", digest.sha256},
                    {"time", unixSeconds(now)}});
  if (copies.size() > maxCopies) {
    const size_t drop = copies.size() - maxCopies;
    copies.erase(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(drop));
    // Positions shift down by the entries dropped at the front, so `next` moves with them: with 3
    // dropped, 40 becomes 37. A position among the dropped ones becomes 0, the oldest entry left.
    const size_t next = j["next"].get<size_t>();
    j["next"] = next > drop ? next - drop : 0;
  }
  return saveLedger(ledger, j);
}

void RecordCopy(const Env& env, const std::string& path, bool isFile, const CopyDigest& digest) {
  if (!recheckCopiesSetting) return;
  if (Status st = RecordCopyIn(CopyLedgerPath(), path, isFile, digest, env.clock.WallNow()); !st) {
    env.log.Printf("  copy ledger: {} is not kept for re-checks: {}", path, st.error().Message());
  }
}

Result<size_t> RecheckCopiesIn(const std::string& ledger, const Env& env, WallTime now,
                               const std::function<void(const std::string&)>& alarm) {
  nlohmann::json j;
  {
    std::lock_guard<std::mutex> g(ledgerMutex());
    j = loadLedger(ledger);
  }
  const int64_t last = j["last_recheck"].get<int64_t>();
  // A new ledger has 0 as its last re-check, so its first one is due at once.
  if (unixSeconds(now) - last < 24 * 3600) return size_t{0};
  const nlohmann::json copies = j["copies"];
  const size_t n = copies.size();
  // Rounded up, so a short ledger still gets one copy read a day: 31 entries give 60 / 30 = 2, one
  // entry gives 1, none gives 0.
  const size_t share = (n + kRecheckShare - 1) / kRecheckShare;
  // The modulo brings a position beyond the end of the list back into it, and is skipped for an
  // empty list, where it would divide by zero.
  size_t at = n == 0 ? 0 : j["next"].get<size_t>() % n;
  size_t read = 0;
  for (size_t k = 0; k < share; ++k, at = (at + 1) % n) {
    const nlohmann::json& c = copies[at];
    if (!c.contains("path") || !c["path"].is_string() || !c.contains("sha256")) continue;
    const std::string path = c["path"].get<std::string>();
    const bool isFile = c.value("file", true);
    if (!PathExists(path)) continue;  // rotated away or removed: nothing to prove
    auto now2 = DigestPath(path, isFile);
    // Counts copies that could not be read too; entries passed over above use up their place in
    // the share but are not counted.
    ++read;
    const std::string want = c["sha256"].get<std::string>();
    std::string text;
    if (!now2) {
      text = fmt::format("Copy re-check: the copy at {} could not be read: {}", path,
                         now2.error().Message());
    } else if (now2->sha256 != want) {
      text = fmt::format(
          "Copy re-check: the copy at {} no longer matches what was written: sha256 {} "
          "expected, {} found",
          path, want, now2->sha256);
    }
    if (!text.empty()) {
      env.log.Printf("{}", text);
      if (alarm) alarm(text);
    }
  }
  std::lock_guard<std::mutex> g(ledgerMutex());
  // Copies recorded meanwhile stay; only the re-check's own marks change.
  nlohmann::json fresh = loadLedger(ledger);
  fresh["next"] = n == 0 ? 0 : at;
  fresh["last_recheck"] = unixSeconds(now);
  if (Status st = saveLedger(ledger, fresh); !st) return st.error();
  if (read > 0) env.log.Printf("Copy re-check: {} of {} copies read again", read, n);
  return read;
}

void StartCopyRecheck(const Env& env, std::function<void(const std::string&)> alarm) {
  if (!recheckCopiesSetting) return;
  // The thread is detached and holds `env` by reference, so `env` must live as long as the
  // process.
  std::thread([&env, alarm = std::move(alarm)] {
    while (true) {
      // An exception that left the thread's function would end the whole process.
      try {
        auto done = RecheckCopiesIn(CopyLedgerPath(), env, env.clock.WallNow(), alarm);
        if (!done) env.log.Printf("Copy re-check failed: {}", done.error().Message());
      } catch (const std::exception& e) {
        env.log.Printf("Copy re-check failed: {}", e.what());
      }
      // Most rounds return at once, as the day is measured from the time kept in the ledger and so
      // holds across restarts. A round that failed before its save is tried again an hour later.
      env.clock.SleepFor(std::chrono::hours(1));
    }
  }).detach();
}

}  // namespace cvagent::tasks
