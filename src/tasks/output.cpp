#include "tasks/output.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/gotext.h"
#include "common/lowercase.h"
#include "common/ownerlock.h"
#include "common/pathrule.h"
#include "common/paths.h"
#include "tasks/engine.h"
#include "tasks/multidest.h"

namespace cvagent::tasks {

std::string CopyTimeStamp(WallTime now) {
  const std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(now));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

using protocol::Destination;

namespace {

constexpr const char* kTempMarker = ".cvpart-";
constexpr int kMaxSuffix = 1000;

// Names that Windows (or a case-blind share mounted elsewhere) opens as one file compare
// equal here.
std::string fold(std::string_view text) {
  std::string t(text);
  // Only on Windows is a backslash a separator; elsewhere it is an ordinary character, and "a\b"
  // and "a/b" stay different names.
  if (paths::Native() == paths::Flavor::kWindows) std::replace(t.begin(), t.end(), '\\', '/');
  return UpperPathText(t);
}

std::string toNative(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', paths::Separator(paths::Native()));
  return rel;
}

std::string withSuffix(const std::string& name, int k) {
  // The first try is the bare name, so the sequence runs "db", "db_2", "db_3"; there is no "db_1".
  return k <= 1 ? name : fmt::format("{}_{}", name, k);
}

// Identifies this process in temporary names. Its owner lock beside them (below) shows
// whether the process still lives, so agents sharing a folder, even under one host name,
// never remove each other's running writes.
std::string& processTokenSlot() {
  static std::string* token = new std::string(randomHex(4));
  return *token;
}

std::mutex& liveMu() {
  // Allocated once and never freed, as is the set below, so threads still running at process exit
  // can use both.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::set<std::string>& liveTemps() {
  static std::set<std::string>* live = new std::set<std::string>();
  return *live;
}

// The owner lock of each folder this process writes temporary names into, with the number
// of its names in flight there.
struct HeldOwnerLock {
  std::unique_ptr<OwnerLock> lock;
  int uses = 0;
};
std::map<std::string, HeldOwnerLock>& ownerLocks() {
  static auto* locks = new std::map<std::string, HeldOwnerLock>();
  return *locks;
}

std::string ownerLockName(const std::string& token) {
  return std::string(kTempMarker) + token + ".lock";
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The owning process's token of a temporary name: "<name>.cvpart-<token>-<8 hex>".
std::optional<std::string> temporaryToken(const std::string& name) {
  const size_t at = name.rfind(kTempMarker);
  const size_t tokenAt = at + std::string_view(kTempMarker).size();
  if (at == std::string::npos || name.size() != tokenAt + 8 + 1 + 8) return std::nullopt;
  const std::string token = name.substr(tokenAt, 8);
  if (name[tokenAt + 8] != '-' || !isHex(token) || !isHex(name.substr(tokenAt + 9))) {
    return std::nullopt;
  }
  return token;
}

// The folders the copy will be stored in that can be looked at directly.
std::vector<std::string> folderStorages(const taskQueueItem& item) {
  std::vector<std::string> out;
  const protocol::Task& task = item.task;
  if (task.IsMulti()) {
    for (const protocol::Target& t : task.Targets) {
      if (!IsRemoteKind(t.Destination.Kind) && !t.ResolvedPath.empty()) {
        out.push_back(t.ResolvedPath);
      }
    }
  } else if (!item.needsPush) {
    // A single storage that needs a push adds no folder, so for it Plan relies on claims alone to
    // keep names apart.
    out.push_back(item.writeRoot);
  }
  return out;
}

std::set<std::string> storageIdentities(const taskQueueItem& item) {
  std::set<std::string> out;
  if (item.task.IsMulti()) {
    for (const protocol::Target& t : item.task.Targets) out.insert(StorageIdentity(t.Destination));
  } else {
    out.insert(StorageIdentity(item.task.Destination));
  }
  // The folder written into, whatever record names it.
  if (!item.needsPush) out.insert("path|" + fold(paths::Clean(item.writeRoot)));
  return out;
}

// The remote storages the copy will be published to.
std::vector<const Destination*> remoteStorages(const taskQueueItem& item) {
  std::vector<const Destination*> out;
  const protocol::Task& task = item.task;
  if (task.IsMulti()) {
    for (const protocol::Target& t : task.Targets) {
      if (IsRemoteKind(t.Destination.Kind)) out.push_back(&t.Destination);
    }
  } else if (IsRemoteKind(task.Destination.Kind)) {
    out.push_back(&task.Destination);
  }
  return out;
}

bool anyExists(const std::vector<std::string>& roots, const std::string& relStem,
               const std::vector<std::string>& exts) {
  for (const std::string& root : roots) {
    for (const std::string& ext : exts) {
      if (StatEntry(paths::Join(root, toNative(relStem + ext)))) return true;
    }
  }
  return false;
}

size_t entryIndex(const taskQueueItem& item) {
  const auto& names = item.task.DatabaseNames;
  // The stored index counts only while it is in range and still names this database. It tells two
  // entries with the same name apart, which the search below cannot.
  if (item.entry >= 0 && static_cast<size_t>(item.entry) < names.size() &&
      names[static_cast<size_t>(item.entry)] == item.databaseName) {
    return static_cast<size_t>(item.entry);
  }
  auto it = std::find(names.begin(), names.end(), item.databaseName);
  // Without a match the result is names.size(), so Plan counts all entries as earlier ones.
  return it == names.end() ? names.size() : static_cast<size_t>(it - names.begin());
}

}  // namespace

namespace {

// A remote folder as the backend sees it: ".", doubled and trailing separators add nothing.
std::string remoteFolder(std::string_view p) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string_view e = p.substr(start, i - start);
      if (!e.empty() && e != ".") {
        if (!out.empty()) out += '/';
        out += e;
      }
      start = i + 1;
    }
  }
  return out;
}

// Scheme and host compare without case; the rest of a URL is the server's.
std::string urlIdentity(std::string_view url, std::string_view prefix) {
  size_t at = url.find("://");
  std::string head, rest;
  if (at == std::string_view::npos) {
    rest = std::string(url);
  } else {
    const size_t slash = url.find('/', at + 3);
    head = LowerText(url.substr(0, slash == std::string_view::npos ? url.size() : slash));
    if (slash != std::string_view::npos) rest = std::string(url.substr(slash));
  }
  return head + "|" + remoteFolder(rest + "/" + std::string(prefix));
}

}  // namespace

std::string StorageIdentity(const Destination& d) {
  auto opt = [](const std::optional<std::string>& s) { return s.value_or(""); };
  auto port = [](const std::optional<int64_t>& n, int64_t def) {
    return std::to_string(n && *n > 0 ? *n : def);
  };
  if (d.Kind == "local" || d.Kind == "smb") return "folder|" + fold(paths::Clean(d.UNCPath));
  if (d.Kind == "s3") {
    return "s3|" + urlIdentity(LowerText(opt(d.S3Endpoint)), "") + "|" + opt(d.S3Bucket) + "|" +
           remoteFolder(opt(d.S3PathPrefix));
  }
  if (d.Kind == "sftp") {
    return "sftp|" + LowerText(opt(d.SFTPHost)) + "|" + port(d.SFTPPort, 22) + "|" +
           opt(d.SFTPUsername) + "|" + remoteFolder(opt(d.SFTPPathPrefix));
  }
  if (d.Kind == "ftp") {
    return "ftp|" + LowerText(opt(d.FTPHost)) + "|" + port(d.FTPPort, 21) + "|" +
           opt(d.FTPUsername) + "|" + remoteFolder(opt(d.FTPPathPrefix));
  }
  return d.Kind + "|" + urlIdentity(opt(d.WebDAVURL), opt(d.WebDAVPathPrefix)) + "|" +
         opt(d.WebDAVUsername);
}

std::string FolderStorageIdentity(const std::string& path) {
  if (auto dir = DirHandle::Open(path)) {
    if (auto id = dir->Identity()) return "folder-id|" + id->Text();
  }
  return "folder|" + fold(paths::Clean(path));
}

std::vector<std::string> UnitNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> given;
  for (const std::string& name : names) {
    int k = 1;
    while (given.count(fold(withSuffix(name, k))) != 0) ++k;
    // Suffixed names are recorded too, so a later entry cannot take one: "a", "a", "a_2" become
    // "a", "a_2", "a_2_2".
    out.push_back(withSuffix(name, k));
    given.insert(fold(out.back()));
  }
  return out;
}

Status CheckNoLinks(const std::string& root, const std::string& path) {
  if (PathCrossesLink(root, path)) {
    return Error(fmt::format(
        "{} lies behind a symbolic link or junction inside the storage folder {}; the agent "
        "never writes or deletes through a link - remove the link",
        path, root));
  }
  return OkStatus();
}

namespace output_detail {
void NewProcessTokenForTest() { processTokenSlot() = randomHex(4); }
}  // namespace output_detail

std::string TemporaryNameFor(const std::string& finalPath) {
  const std::string token = processTokenSlot();
  const std::string suffix = fmt::format("{}{}-{}", kTempMarker, token, randomHex(4));
  std::string base = paths::Base(finalPath);
  if (base.size() + suffix.size() > kMaxNameBytes) {
    size_t keep = kMaxNameBytes - suffix.size();
    // Never cut a UTF-8 sequence in half.
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    base.resize(keep);
  }
  const std::string dir = paths::Dir(finalPath);
  std::string tmp = dir.empty() || dir == "." ? base + suffix : paths::Join(dir, base + suffix);
  std::lock_guard<std::mutex> g(liveMu());
  liveTemps().insert(fold(tmp));
  // The owner lock is taken before the name is used, so nobody ever sees the name without it.
  HeldOwnerLock& held = ownerLocks()[fold(dir)];
  if (!held.lock) {
    if (auto lock = OwnerLock::Take(paths::Join(dir, ownerLockName(token)))) {
      held.lock = std::move(*lock);
    }
  }
  ++held.uses;
  return tmp;
}

void ForgetTemporaryName(const std::string& tempPath) {
  std::lock_guard<std::mutex> g(liveMu());
  if (liveTemps().erase(fold(tempPath)) == 0) return;
  auto it = ownerLocks().find(fold(paths::Dir(tempPath)));
  if (it != ownerLocks().end() && --it->second.uses <= 0) ownerLocks().erase(it);
}

void RemoveStaleTemporaries(const DirHandle& folder) {
  auto names = folder.List();
  if (!names) return;
  const std::string mine = processTokenSlot();
  for (const std::string& name : *names) {
    auto token = temporaryToken(name);
    if (!token) continue;
    if (*token == mine) {
      std::lock_guard<std::mutex> g(liveMu());
      if (liveTemps().count(fold(folder.PathOf(name))) != 0) continue;
    } else if (OwnerLockHeld(folder.PathOf(ownerLockName(*token)))) {
      continue;  // a live process still writes it
    }
    (void)folder.Remove(name);
  }
  // Owner locks whose owner died without removing them.
  for (const std::string& name : *names) {
    const std::string prefix = kTempMarker;
    if (name.size() != prefix.size() + 8 + 5 || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - 5, 5, ".lock") != 0) {
      continue;
    }
    const std::string token = name.substr(prefix.size(), 8);
    if (!isHex(token) || token == mine || OwnerLockHeld(folder.PathOf(name))) continue;
    (void)folder.Remove(name);
  }
}

Result<OutputPlan> OutputPlanner::Plan(const taskQueueItem& item, const OutputRequest& request) {
  const protocol::Task& task = item.task;
  const bool stack = task.StorageLayout == "stack";

  // The stable suffix: by the order of the task's entries.
  const size_t idx = entryIndex(item);
  std::vector<std::string> earlier;
  for (size_t i = 0; i < idx && i < task.DatabaseNames.size(); ++i) {
    // An entry without a usable name fails on its own and takes no name.
    if (auto n = request.nameOf(task.DatabaseNames[i])) earlier.push_back(*n);
  }
  auto own = request.nameOf(item.databaseName);
  if (!own) return own.error();
  earlier.push_back(*own);
  OutputPlan plan;
  plan.unit = UnitNames(earlier).back();
  if (Status st = pathrule::CheckRemoteInside(plan.unit); !st) return st.error();

  // Below the storage with forward slashes; a backslash is a separator only on Windows.
  const bool windows = paths::Native() == paths::Flavor::kWindows;
  std::string unit = plan.unit;
  if (windows) std::replace(unit.begin(), unit.end(), '\\', '/');
  std::string relDir = unit;
  std::string stem = request.fileName;
  if (stack) {
    const size_t slash = unit.find_last_of('/');
    relDir = kStackIncomingRemote;
    if (slash != std::string::npos) relDir += "/" + unit.substr(0, slash);
    stem = slash == std::string::npos ? unit : unit.substr(slash + 1);
  }

  const std::vector<std::string> roots = folderStorages(item);
  const std::set<std::string> ids = storageIdentities(item);
  std::vector<std::string> exts = {request.ext};
  for (const std::string& e : request.laterExts) exts.push_back(request.ext + e);

  // Names already in the remote folders: listed once, before any name is chosen.
  std::set<std::string> remoteTaken;
  if (remoteLister_) {
    for (const Destination* d : remoteStorages(item)) {
      auto names = remoteLister_(*d, relDir);
      if (!names) {
        return Error(fmt::format("list {} in the storage: {}", relDir, names.error().Message()));
      }
      for (std::string n : *names) {
        if (!n.empty() && n.back() == '/') n.pop_back();
        remoteTaken.insert(n);
      }
    }
  }
  const auto takenRemotely = [&](const std::string& candidate) {
    for (const std::string& e : exts) {
      if (remoteTaken.count(candidate + e) != 0) return true;
    }
    return false;
  };

  std::lock_guard<std::mutex> g(mu_);
  std::string name;
  std::vector<OutputClaims::Claim> taken;
  for (int k = 1; k <= kMaxSuffix && name.empty(); ++k) {
    const std::string candidate = withSuffix(stem, k);
    const std::string relStem = relDir + "/" + candidate;
    if (anyExists(roots, relStem, exts) || takenRemotely(candidate)) continue;
    taken.clear();
    bool free = true;
    for (const std::string& id : ids) {
      auto c = outputClaims().Take(id + "|" + fold(relStem));
      if (!c) {
        free = false;
        break;
      }
      taken.push_back(std::move(*c));
    }
    if (free) name = candidate;
  }
  if (name.empty()) {
    return Error(fmt::format("no free name for the copy of {} in {}", Quote(item.databaseName),
                             relDir));
  }
  plan.relPath = relDir + "/" + name + request.ext;
  plan.folder = paths::Join(item.writeRoot, toNative(relDir));
  plan.finalPath = paths::Join(plan.folder, name + request.ext);
  if (!pathrule::InsideRoot(item.writeRoot, plan.finalPath)) {
    return Error(fmt::format("refusing {}: its copy {} would lie outside {}",
                             Quote(item.databaseName), plan.finalPath, item.writeRoot));
  }
  // The folders below the storage are made one by one relative to the opened storage: a
  // link met on the way fails the unit instead of carrying the copy elsewhere.
  auto root = OpenStorageFolder(item.writeRoot);
  if (!root) {
    const Error& e = root.error();
    return Error(fmt::format("create target dir {}: {}", plan.folder,
                             e.Cause() ? e.Cause()->Message() : e.Message()));
  }
  auto folder = root->MakeDirs(toNative(relDir));
  if (!folder) {
    const Error& e = folder.error();
    return Error(fmt::format("create target dir {}: {}", plan.folder,
                             e.Cause() ? e.Cause()->Message() : e.Message()));
  }
  plan.dir = std::make_shared<DirHandle>(std::move(*folder));
  plan.direct = !item.needsPush;
  if (plan.direct) {
    RemoveStaleTemporaries(*plan.dir);
    plan.writePath = TemporaryNameFor(plan.finalPath);
  } else {
    plan.writePath = plan.finalPath;
  }
  for (auto& c : taken) claims_.push_back(std::move(c));
  return plan;
}

Result<DirHandle> OpenStorageFolder(const std::string& path) {
  if (!PathExists(path)) {
    if (Status made = CreateDirs(path); !made) return made.error();
  }
  return DirHandle::Open(path);
}

Status CommitOutput(const OutputPlan& plan) {
  if (!plan.direct) return OkStatus();
  // Both names are entries of the folder held open since planning: a folder swapped for a
  // link meanwhile makes the commit fail, never land elsewhere.
  Status st = plan.dir ? plan.dir->Rename(paths::Base(plan.writePath), paths::Base(plan.finalPath))
                       : RenameNoReplace(plan.writePath, plan.finalPath);
  if (st) ForgetTemporaryName(plan.writePath);
  return st;
}

void DiscardOutput(const OutputPlan& plan) {
  if (plan.dir) {
    (void)plan.dir->Remove(paths::Base(plan.writePath));
  } else {
    (void)RemoveTree(plan.writePath);
  }
  if (plan.direct) ForgetTemporaryName(plan.writePath);
}

}  // namespace cvagent::tasks
