#include <nlohmann/json.hpp>
#include <set>

#include "common/crypto.h"
#include "common/dirhandle.h"
#include "common/fs.h"
#include "common/pathrule.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/output.h"
#include "tasks/storage.h"
#include "tasks/tempdir.h"

namespace cvagent::tasks {

Status (*stackRenameForTest)(const DirHandle& root, const std::string& from,
                             const std::string& to) = nullptr;
Status (*remoteStackMoveForTest)(const Env& env, const std::string& from, const std::string& to,
                                 const protocol::Destination& d) = nullptr;

std::string StackIncomingLocal() { return paths::Join("days", "incoming"); }

// Replaces the last "days/incoming/" in the path, with forward slashes tried before backslashes:
// "/b/days/incoming/x.gz" becomes "/b/days/1/x.gz". The separator found is kept, so remote and
// Windows paths stay in their own style. A path without that part comes back unchanged.
std::string stackFinalPath(std::string_view path) {
  for (const char sep : {'/', '\\'}) {
    const std::string needle = std::string("days") + sep + "incoming" + sep;
    const size_t at = path.rfind(needle);
    if (at == std::string_view::npos) continue;
    // "days" must be a whole path element: "/b/mydays/incoming/x" is left as it is.
    if (at != 0 && path[at - 1] != '/' && path[at - 1] != '\\') continue;
    return std::string(path.substr(0, at)) + "days" + sep + "1" + sep +
           std::string(path.substr(at + needle.size()));
  }
  return std::string(path);
}

// The result is at least 1, so generation n is a valid folder number for the shifts. With 1, their
// loops do not run and the new copies simply take the place of days/1.
int64_t stackGenerations(const std::optional<int64_t>& retentionDays) {
  return retentionDays && *retentionDays >= 1 ? *retentionDays : 1;
}

namespace {

std::string remoteGeneration(int64_t g) { return "days/" + std::to_string(g); }

// Whether a remote folder is absent. Object stores report a missing prefix as empty, so an
// empty folder counts as absent too.
Result<bool> remoteFolderMissing(const Env& env, const std::string& path,
                                 const protocol::Destination& destination) {
  auto bytes = destinations::RcloneSize(path, env, destination);
  if (!bytes) {
    if (bytes.error().Is(ErrorKind::kNotFound)) return true;
    return bytes.error();
  }
  return *bytes == 0;
}

// Moves below the opened storage folder. A generation is never moved onto another: a
// folder rename onto an empty folder would replace it.
Status renameFolder(const DirHandle& root, const std::string& from, const std::string& to) {
  if (stackRenameForTest != nullptr) return stackRenameForTest(root, from, to);
  return root.Rename(from, to);
}

std::string localGeneration(int64_t g) { return paths::Join("days", std::to_string(g)); }

// The stack's folders must be the storage's own: a link at days, incoming or a generation
// would carry the moves and deletes elsewhere.
Status checkStackFolders(const DirHandle& root, int64_t n) {
  std::vector<std::string> names = {"days", StackIncomingLocal()};
  for (int64_t g = 1; g <= n; ++g) names.push_back(localGeneration(g));
  for (const std::string& rel : names) {
    auto e = root.Stat(rel);
    if (!e) return e.error();
    if (*e && (*e)->isLink) {
      return Error(fmt::format(
          "{} is a symbolic link or junction inside the storage folder {}; the agent never "
          "writes or deletes through a link - remove the link",
          root.PathOf(rel), root.Path()));
    }
  }
  return OkStatus();
}

// Where the oldest generation waits while the others move: it is deleted only once every
// move worked, so a failed shift loses no generation.
constexpr const char* kAsidePrefix = ".retired-";
std::string asideName() { return kAsidePrefix + randomHex(8); }

// The shift's plan, written into the storage before the first move. While it exists the
// generations may be half moved; the next preparation (or start-up) puts them back as the
// last reports described them.
constexpr const char* kShiftIntent = ".cvshift.json";
std::string intentPath() { return paths::Join("days", kShiftIntent); }

using Moves = std::vector<std::pair<std::string, std::string>>;

std::string intentText(const Moves& moves) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& m : moves) j.push_back({m.first, m.second});
  return nlohmann::json{{"moves", j}}.dump();
}

// Moves are relative to the storage folder, "days" and below only.
Result<Moves> parseIntent(const std::string& text) {
  const Error damaged("the record of an interrupted stack shift is damaged");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("moves") || !j["moves"].is_array()) return damaged;
  Moves out;
  for (const auto& m : j["moves"]) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) return damaged;
    const std::string from = m[0], to = m[1];
    for (const std::string& p : {from, to}) {
      auto elems = pathrule::RelativeElements(p);
      if (!elems || elems->size() != 2 || (*elems)[0] != "days") return damaged;
    }
    out.emplace_back(from, to);
  }
  return out;
}

bool exists(const DirHandle& root, const std::string& rel) {
  auto e = root.Stat(rel);
  return e && e->has_value();
}

// Puts back what an interrupted shift moved (newest move first) and removes what it set
// aside once nothing refers to it any more.
Status rollBackShift(const DirHandle& root) {
  auto text = root.ReadFile(intentPath(), 1 << 20);
  if (text) {
    auto moves = parseIntent(*text);
    if (!moves) return moves.error();
    for (auto it = moves->rbegin(); it != moves->rend(); ++it) {
      if (exists(root, it->second) && !exists(root, it->first)) {
        if (Status st = root.Rename(it->second, it->first); !st) {
          return Wrap("undo an interrupted stack shift", st.error());
        }
      }
    }
    if (Status st = root.Remove(intentPath()); !st) return st;
  }
  // Set-aside generations with no shift in flight are leftovers of a finished one.
  if (auto names = root.List("days")) {
    for (const std::string& n : *names) {
      if (n.rfind(kAsidePrefix, 0) == 0) (void)root.Remove(paths::Join("days", n));
    }
  }
  return OkStatus();
}

// While a local shift runs, the data folder names its storage folder too, so that start-up
// can put back a shift that a crash stopped even when the storage is never used again.
std::string localPointerPath(const std::string& folder) {
  return paths::Join(defaultTempParent(), "cvstack",
                     "local-" + HexEncode(Sha256(folder)).substr(0, 24) + ".json");
}

void writeLocalPointer(const std::string& folder) {
  const std::string p = localPointerPath(folder);
  if (!CreateDirs(paths::Dir(p))) return;
  (void)protectPrivateDir(paths::Dir(p));
  (void)RemoveFile(p);
  (void)WritePrivateFile(p, nlohmann::json{{"folder", folder}}.dump());
}

}  // namespace

void RecoverInterruptedStackShifts(Log& logger) {
  const std::string dir = paths::Join(defaultTempParent(), "cvstack");
  auto opened = DirHandle::Open(dir);
  if (!opened) return;
  auto names = opened->List();
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.rfind("local-", 0) != 0 || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".json") != 0) {
      continue;
    }
    auto text = opened->ReadFile(name, 64 * 1024);
    if (!text) continue;
    const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("folder") || !j["folder"].is_string()) {
      (void)opened->Remove(name);
      continue;
    }
    const std::string folder = j["folder"];
    Status st = StackRecover(folder);
    if (st) {
      logger.Printf("Stack generations in {} put back after an interrupted shift", folder);
      (void)opened->Remove(name);
    } else {
      // Kept for the next start or the next preparation of that storage.
      logger.Printf("Stack generations in {} could not be put back yet: {}", folder,
                    st.error().Message());
    }
  }
}

Status StackRecover(const std::string& folder) {
  auto root = DirHandle::Open(folder);
  if (!root) return root.error();
  if (auto days = root->Stat("days"); !days || !*days || (*days)->isLink) return OkStatus();
  return rollBackShift(*root);
}

Status StackPrepare(const std::string& folder) {
  // The storage folder itself is the operator's; a missing one is made as before.
  if (!PathExists(folder)) {
    if (Status made = CreateDirs(folder); !made) return made;
  }
  auto root = DirHandle::Open(folder);
  if (!root) return root.error();
  const std::string incoming = StackIncomingLocal();
  if (Status st = checkStackFolders(*root, 0); !st) return st;
  if (exists(*root, "days")) {
    if (Status st = rollBackShift(*root); !st) return st;
  }
  if (auto st = root->Remove(incoming); !st) {
    return Wrap(fmt::format("clean {}", root->PathOf(incoming)), st.error());
  }
  auto made = root->MakeDirs(incoming);
  if (!made) return made.error();
  return OkStatus();
}

namespace {

// A remote shift's record lives in the agent's data folder (a remote storage has no
// atomic place for it), under a name made from the storage's identity.
std::string remoteIntentPath(const protocol::Destination& d) {
  return paths::Join(defaultTempParent(), "cvstack",
                     HexEncode(Sha256(StorageIdentity(d))).substr(0, 24) + ".json");
}

Status remoteMove(const Env& env, const std::string& from, const std::string& to,
                  const protocol::Destination& d) {
  if (remoteStackMoveForTest != nullptr) return remoteStackMoveForTest(env, from, to, d);
  return destinations::RcloneMoveToLong(from, to, env, "shifting stack generations", d);
}

Result<bool> remoteExists(const Env& env, const std::string& path,
                          const protocol::Destination& d) {
  auto missing = remoteFolderMissing(env, path, d);
  if (!missing) return missing.error();
  return !*missing;
}

// Puts back what an interrupted remote shift moved and removes what it set aside.
Status rollBackRemoteShift(const Env& env, const protocol::Destination& d) {
  const std::string record = remoteIntentPath(d);
  if (auto text = ReadWholeFile(record, 1 << 20)) {
    auto moves = parseIntent(*text);
    if (!moves) {
      (void)RemoveFile(record);
      return moves.error();
    }
    for (auto it = moves->rbegin(); it != moves->rend(); ++it) {
      auto to = remoteExists(env, it->second, d);
      if (!to) return Wrap("undo an interrupted stack shift", to.error());
      if (!*to) continue;
      auto from = remoteExists(env, it->first, d);
      if (!from) return Wrap("undo an interrupted stack shift", from.error());
      if (*from) continue;
      if (Status st = remoteMove(env, it->second, it->first, d); !st) {
        return Wrap("undo an interrupted stack shift", st.error());
      }
    }
    if (Status st = RemoveFile(record); !st) return st;
  }
  if (auto names = destinations::RcloneListNames("days", env, d)) {
    for (std::string n : *names) {
      if (!n.empty() && n.back() == '/') n.pop_back();
      if (n.rfind(kAsidePrefix, 0) == 0) (void)destinations::RclonePurge("days/" + n, env, d);
    }
  }
  return OkStatus();
}

}  // namespace

Status RemoteStackPrepare(const Env& env, const protocol::Destination& destination) {
  if (Status st = rollBackRemoteShift(env, destination); !st) return st;
  Status st = destinations::RclonePurge(kStackIncomingRemote, env, destination);
  if (st || st.error().Is(ErrorKind::kNotFound)) return OkStatus();
  return Wrap("clean days/incoming", st.error());
}

Status StackShift(const std::string& folder, const std::optional<int64_t>& retentionDays) {
  const int64_t n = stackGenerations(retentionDays);
  auto opened = DirHandle::Open(folder);
  if (!opened) return opened.error();
  const DirHandle& root = *opened;
  const std::string incoming = StackIncomingLocal();
  if (Status st = checkStackFolders(root, n); !st) return st;
  // Without new copies a shift would only drop the oldest generation.
  if (!exists(root, incoming)) {
    return Wrap("move the new copies to generation 1",
                Error(fmt::format("{}: the incoming generation does not exist",
                                  root.PathOf(incoming))));
  }
  Moves plan;
  const std::string oldest = localGeneration(n);
  std::string aside;
  if (exists(root, oldest)) {
    aside = paths::Join("days", asideName());
    plan.emplace_back(oldest, aside);
  }
  for (int64_t g = n; g >= 2; --g) {
    if (exists(root, localGeneration(g - 1))) {
      plan.emplace_back(localGeneration(g - 1), localGeneration(g));
    }
  }
  plan.emplace_back(incoming, localGeneration(1));
  writeLocalPointer(folder);
  if (Status st = root.WriteNewFile(intentPath(), intentText(plan)); !st) {
    (void)RemoveFile(localPointerPath(folder));
    return Wrap("record the stack shift", st.error());
  }
  // Moves done so far, undone in reverse when a later one fails.
  size_t done = 0;
  auto undo = [&](Error err) -> Status {
    bool undone = true;
    for (size_t i = done; i-- > 0;) {
      if (!renameFolder(root, plan[i].second, plan[i].first)) undone = false;
    }
    // What could not be put back stays recorded for the next preparation or start.
    if (undone) {
      (void)root.Remove(intentPath());
      (void)RemoveFile(localPointerPath(folder));
    }
    return err;
  };
  for (; done < plan.size(); ++done) {
    const auto& [from, to] = plan[done];
    if (auto st = renameFolder(root, from, to); !st) {
      if (from == oldest && to == aside) {
        (void)root.Remove(intentPath());
        (void)RemoveFile(localPointerPath(folder));
        return Wrap(fmt::format("remove oldest generation {}", root.PathOf(oldest)), st.error());
      }
      if (to == localGeneration(1)) {
        return undo(Wrap("move the new copies to generation 1", st.error()));
      }
      return undo(Wrap(fmt::format("shift generation {} -> {}", paths::Base(from),
                                   paths::Base(to)),
                       st.error()));
    }
  }
  // Every move is done: from here on the shift stands.
  (void)root.Remove(intentPath());
  (void)RemoveFile(localPointerPath(folder));
  if (!aside.empty()) (void)root.Remove(aside);
  return OkStatus();
}

Status RemoteStackShift(const Env& env, const std::optional<int64_t>& retentionDays,
                        const protocol::Destination& destination) {
  const int64_t n = stackGenerations(retentionDays);
  // What is there decides the moves, before any is made.
  auto listed = destinations::RcloneListNames("days", env, destination);
  if (!listed) return Wrap("list the stack generations", listed.error());
  std::set<std::string> present;
  for (std::string name : *listed) {
    if (!name.empty() && name.back() == '/') name.pop_back();
    present.insert(name);
  }
  // Without new copies a shift would only drop the oldest generation.
  auto incoming = remoteExists(env, kStackIncomingRemote, destination);
  if (!incoming) return Wrap("move the new copies to generation 1", incoming.error());
  if (!*incoming) {
    return Wrap("move the new copies to generation 1",
                Error("days/incoming: the incoming generation does not exist"));
  }
  Moves plan;
  const std::string oldest = remoteGeneration(n);
  const std::string aside = "days/" + asideName();
  if (present.count(std::to_string(n)) != 0) plan.emplace_back(oldest, aside);
  for (int64_t g = n; g >= 2; --g) {
    if (present.count(std::to_string(g - 1)) != 0) {
      plan.emplace_back(remoteGeneration(g - 1), remoteGeneration(g));
    }
  }
  plan.emplace_back(kStackIncomingRemote, remoteGeneration(1));

  const std::string record = remoteIntentPath(destination);
  if (Status st = CreateDirs(paths::Dir(record)); !st) return Wrap("record the stack shift", st.error());
  (void)protectPrivateDir(paths::Dir(record));
  if (Status st = WritePrivateFile(record, intentText(plan), true); !st) {
    return Wrap("record the stack shift", st.error());
  }
  size_t done = 0;
  auto undo = [&](Error err) -> Status {
    bool undone = true;
    for (size_t i = done; i-- > 0;) {
      if (!remoteMove(env, plan[i].second, plan[i].first, destination)) undone = false;
    }
    // What could not be put back (the storage went away) stays recorded for the next
    // preparation of this storage.
    if (undone) (void)RemoveFile(record);
    return err;
  };
  for (; done < plan.size(); ++done) {
    const auto& [from, to] = plan[done];
    if (Status st = remoteMove(env, from, to, destination); !st) {
      if (to == aside) {
        (void)RemoveFile(record);
        return Wrap("remove oldest generation", st.error());
      }
      if (from == kStackIncomingRemote) {
        return undo(Wrap("move the new copies to generation 1", st.error()));
      }
      return undo(Wrap(fmt::format("shift generation {} -> {}", paths::Base(from),
                                   paths::Base(to)),
                       st.error()));
    }
  }
  (void)RemoveFile(record);
  (void)destinations::RclonePurge(aside, env, destination);
  return OkStatus();
}

void StackDiscard(const std::string& folder) {
  auto root = DirHandle::Open(folder);
  // A link in the stack's folders is the operator's to look at; it stays as found.
  if (root && checkStackFolders(*root, 0)) (void)root->Remove(StackIncomingLocal());
}

void RemoteStackDiscard(const Env& env, const protocol::Destination& destination) {
  (void)destinations::RclonePurge(kStackIncomingRemote, env, destination);
}

void finishStackTask(const Env& env, bool remote, const std::string& folder,
                     const protocol::RunIDMap& runIDs,
                     const std::vector<protocol::AgentReportItem>& held, const protocol::Task& task,
                     const protocol::Destination& destination,
                     const std::function<protocol::AgentReportItem(size_t)>& view,
                     protocol::ReportSender* sender) {
  const APIClient& client = *env.client;
  Log& logger = env.log;
  std::vector<protocol::AgentReportItem> results;
  bool anySuccess = false;
  for (size_t i = 0; i < held.size(); ++i) {
    // The results are copies, so the changes below leave `held` as it was.
    results.push_back(view(i));
    // One success is enough to shift: with one good copy out of three, generation 1 holds that
    // one. With none, a shift would push out an old generation for nothing.
    if (results.back().Status == "success") anySuccess = true;
  }
  bool shifted = false;
  if (anySuccess) {
    Status st = remote ? RemoteStackShift(env, task.RetentionDays, destination)
                       : StackShift(folder, task.RetentionDays);
    if (!st) {
      logger.Printf("  stack shift failed for task {}: {}", task.TaskID, st.error().Message());
      for (auto& r : results) {
        // Results that had already failed keep their own error message.
        if (r.Status != "success") continue;
        r.Status = "failed";
        // The copy did not reach a generation, so the report must not name a path or size for it.
        r.FilePath.reset();
        r.FileSizeBytes.reset();
        r.ErrorMessage =
            "Dump succeeded, but shifting the stack generations failed: " + st.error().Message();
      }
    } else {
      shifted = true;
    }
  } else {
    if (remote) {
      RemoteStackDiscard(env, destination);
    } else {
      StackDiscard(folder);
    }
    logger.Printf("  task {}: no successful copy - stack generations left as they were",
                  task.TaskID);
  }
  for (auto& r : results) {
    // A result still successful here has been shifted, so its file now lies in days/1 and no
    // longer in incoming.
    if (r.Status == "success" && r.FilePath) r.FilePath = stackFinalPath(*r.FilePath);
    // Sent one by one, so a failed report is logged and the following ones still go out.
    protocol::SendReport(sender, client, task.TaskID, runIDs, {r}, {}, shifted, env.clock,
                         [&logger, name = r.DatabaseName](const Error& err) {
                           logger.Printf("  [{}] failed to send report: {}", name, err.Message());
                         });
  }
}

}  // namespace cvagent::tasks
