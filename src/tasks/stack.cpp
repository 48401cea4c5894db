/*
 * Keeps a storage's backups as numbered generations, days/1 the newest and days/N the oldest, in a
 * local folder or on an rclone remote. Preparing empties days/incoming for the new copies; at the
 * end finishStackTask either shifts the generations, which turns incoming into days/1, or discards
 * incoming, and then reports the results. The folder names are the only record of the order, so
 * the shifts move the oldest generation first, keep a list of finished moves and undo them when a
 * later one fails. Prepare must come before the copies are written, and the shift after them.
 */
#include "common/crypto.h"
#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/output.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

// While this is null, renameFolder uses RenameNoReplace. When set, it also receives the move of
// the oldest generation aside and the undo moves, not just the shift steps.
Status (*stackRenameForTest)(const std::string& from, const std::string& to) = nullptr;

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

std::string generationPath(const std::string& folder, int64_t g) {
  return paths::Join(folder, "days", std::to_string(g));
}

std::string remoteGeneration(int64_t g) { return "days/" + std::to_string(g); }

// Whether a remote folder is absent. Object stores report a missing prefix as empty, so an
// empty folder counts as absent too.
Result<bool> remoteFolderMissing(const Env& env, const std::string& path,
                                 const protocol::Destination& destination) {
  // An error other than "not found" is handed on, so callers can tell an absent folder from one
  // whose state is unknown.
  auto bytes = destinations::RcloneSize(path, env, destination);
  if (!bytes) {
    if (destinations::isNotFoundError(bytes.error())) return true;
    return bytes.error();
  }
  return *bytes == 0;
}

// A generation is never moved onto another: a folder rename onto an empty folder would
// replace it.
Status renameFolder(const std::string& from, const std::string& to) {
  if (stackRenameForTest != nullptr) return stackRenameForTest(from, to);
  return RenameNoReplace(from, to);
}

// The stack's folders must be the storage's own: a link at days, incoming or a generation
// would carry the moves and deletes elsewhere.
Status checkStackFolders(const std::string& folder, int64_t n) {
  const std::string days = paths::Join(folder, "days");
  if (Status st = CheckNoLinks(folder, paths::Join(folder, StackIncomingLocal())); !st) return st;
  // Generations above n are not checked, since the shift touches none of them.
  for (int64_t g = 1; g <= n; ++g) {
    if (Status st = CheckNoLinks(folder, generationPath(folder, g)); !st) return st;
  }
  return OkStatus();
}

// Where the oldest generation waits while the others move: it is deleted only once every
// move worked, so a failed shift loses no generation.
std::string asideName() { return ".retired-" + randomHex(8); }

}  // namespace

// Clears what an unfinished run left in incoming, so old copies cannot slip into the next
// generation 1. The link check has to come first, because RemoveTree would otherwise work on a
// folder reached through a link. The numbered generations are not touched.
Status StackPrepare(const std::string& folder) {
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  if (Status st = CheckNoLinks(folder, incoming); !st) return st;
  if (auto st = RemoveTree(incoming); !st) {
    return Wrap(fmt::format("clean {}", incoming), st.error());
  }
  return CreateDirs(incoming);
}

// Purges without creating the folder again, unlike StackPrepare. A missing folder is the normal
// case after a completed shift and counts as success.
Status RemoteStackPrepare(const Env& env, const protocol::Destination& destination) {
  Status st = destinations::RclonePurge(kStackIncomingRemote, env, destination);
  if (st || destinations::isNotFoundError(st.error())) return OkStatus();
  return Wrap("clean days/incoming", st.error());
}

// With n = 3, days/3 is renamed aside, 2 becomes 3, 1 becomes 2, incoming becomes 1, and the
// folder set aside is deleted last. Until that deletion each step is a rename that can be
// reversed.
Status StackShift(const std::string& folder, const std::optional<int64_t>& retentionDays) {
  const int64_t n = stackGenerations(retentionDays);
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  if (Status st = checkStackFolders(folder, n); !st) return st;
  // Without new copies a shift would only drop the oldest generation.
  if (!PathExists(incoming)) {
    return Wrap("move the new copies to generation 1",
                Error(fmt::format("{}: the incoming generation does not exist", incoming)));
  }
  const std::string oldest = generationPath(folder, n);
  std::string aside;
  // With fewer than n generations there is no oldest one yet; aside then stays empty, and undo and
  // the final deletion skip it.
  if (StatEntry(oldest)) {
    aside = paths::Join(folder, "days", asideName());
    // Nothing has moved at this point, so a failure returns directly without undo.
    if (auto st = renameFolder(oldest, aside); !st) {
      return Wrap(fmt::format("remove oldest generation {}", oldest), st.error());
    }
  }
  // Moves done so far, undone in reverse when a later one fails.
  std::vector<std::pair<std::string, std::string>> done;
  auto undo = [&](Error err) -> Status {
    // The reverse order frees each target before it is needed: after 2 -> 3 and 1 -> 2, generation
    // 2 goes back to 1 first, then 3 to 2, and the one set aside returns to 3 last. Failed undo
    // moves are ignored, so the caller gets the error that started the undo.
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      (void)renameFolder(it->second, it->first);
    if (!aside.empty()) (void)renameFolder(aside, oldest);
    return err;
  };
  // Runs downwards because renames do not replace: moving 1 to 2 before 2 has gone to 3 would find
  // its target taken.
  for (int64_t g = n; g >= 2; --g) {
    const std::string from = generationPath(folder, g - 1);
    // Gaps are allowed. With n = 3 and days/1 alone present, the first round is skipped and the
    // second moves 1 to 2.
    if (!PathExists(from)) continue;
    const std::string to = generationPath(folder, g);
    if (auto st = renameFolder(from, to); !st) {
      return undo(Wrap(fmt::format("shift generation {} -> {}", g - 1, g), st.error()));
    }
    done.emplace_back(from, to);
  }
  // Generation 1 is free by now, emptied by the loop or, when n is 1, by the rename aside.
  if (auto st = renameFolder(incoming, generationPath(folder, 1)); !st) {
    return undo(Wrap("move the new copies to generation 1", st.error()));
  }
  // The new order already stands, so a failed deletion does not turn the shift into a failure.
  if (!aside.empty()) (void)RemoveTree(aside);
  return OkStatus();
}

// Follows the order of StackShift, but learns that a generation is absent from the failed move
// instead of looking first.
Status RemoteStackShift(const Env& env, const std::optional<int64_t>& retentionDays,
                        const protocol::Destination& destination) {
  const int64_t n = stackGenerations(retentionDays);
  // Without new copies a shift would only drop the oldest generation.
  if (auto missing = remoteFolderMissing(env, kStackIncomingRemote, destination); !missing) {
    return Wrap("move the new copies to generation 1", missing.error());
  } else if (*missing) {
    return Wrap("move the new copies to generation 1",
                Error("days/incoming: the incoming generation does not exist"));
  }
  auto move = [&](const std::string& from, const std::string& to) {
    return destinations::RcloneMoveToLong(from, to, env, "shifting stack generations", destination);
  };
  const std::string oldest = remoteGeneration(n);
  std::string aside = "days/" + asideName();
  Status st = move(oldest, aside);
  if (!st) {
    if (!destinations::isNotFoundError(st.error())) {
      auto missing = remoteFolderMissing(env, oldest, destination);
      // The move is forgiven only when the folder is known to be absent; if the size query fails
      // too, the shift stops before anything else moves.
      if (!missing || !*missing) return Wrap("remove oldest generation", st.error());
    }
    // Nothing was set aside, so undo and the final purge must not use this name.
    aside.clear();
  }
  std::vector<std::pair<std::string, std::string>> done;
  auto undo = [&](Error err) -> Status {
    for (auto it = done.rbegin(); it != done.rend(); ++it) (void)move(it->second, it->first);
    if (!aside.empty()) (void)move(aside, oldest);
    return err;
  };
  for (int64_t g = n; g >= 2; --g) {
    st = move(remoteGeneration(g - 1), remoteGeneration(g));
    if (!st && !destinations::isNotFoundError(st.error())) {
      // Some servers refuse the move of a missing folder with another status (rclone's
      // WebDAV server answers 403): a generation that is not there is skipped all the same.
      auto missing = remoteFolderMissing(env, remoteGeneration(g - 1), destination);
      if (!missing || !*missing) {
        return undo(Wrap(fmt::format("shift generation {} -> {}", g - 1, g), st.error()));
      }
    } else if (st) {
      // Records moves that took place. A "not found" failure reaches neither branch, so undo does
      // not try to bring back a generation that was absent.
      done.emplace_back(remoteGeneration(g - 1), remoteGeneration(g));
    }
  }
  // Here even "not found" is a failure, since incoming was seen to hold data at the start.
  st = move(kStackIncomingRemote, remoteGeneration(1));
  if (!st) return undo(Wrap("move the new copies to generation 1", st.error()));
  if (!aside.empty()) (void)destinations::RclonePurge(aside, env, destination);
  return OkStatus();
}

// Best effort: a link on the path or a failed removal leaves incoming in place, where a later
// StackPrepare deals with it again.
void StackDiscard(const std::string& folder) {
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  if (CheckNoLinks(folder, incoming)) (void)RemoveTree(incoming);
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
