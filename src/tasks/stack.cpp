#include "common/fs.h"
#include "common/paths.h"
#include "destinations/rclone_common.h"
#include "protocol/messages.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

std::string StackIncomingLocal() { return paths::Join("days", "incoming"); }

std::string stackFinalPath(std::string_view path) {
  for (const char sep : {'/', '\\'}) {
    const std::string needle = std::string("days") + sep + "incoming" + sep;
    const size_t at = path.rfind(needle);
    if (at == std::string_view::npos) continue;
    if (at != 0 && path[at - 1] != '/' && path[at - 1] != '\\') continue;
    return std::string(path.substr(0, at)) + "days" + sep + "1" + sep +
           std::string(path.substr(at + needle.size()));
  }
  return std::string(path);
}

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
Result<bool> remoteFolderMissing(const std::string& path, const APIClient* client,
                                 const protocol::Destination& destination) {
  auto bytes = destinations::RcloneSize(path, client, destination);
  if (!bytes) {
    if (destinations::isNotFoundError(bytes.error())) return true;
    return bytes.error();
  }
  return *bytes == 0;
}

Status renameFolder(const std::string& from, const std::string& to) { return RenamePath(from, to); }

}  // namespace

Status StackPrepare(const std::string& folder) {
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  if (auto st = RemoveTree(incoming); !st) {
    return Wrap(fmt::format("clean {}", incoming), st.error());
  }
  return CreateDirs(incoming);
}

Status RemoteStackPrepare(const protocol::Destination& destination) {
  Status st = destinations::RclonePurge(kStackIncomingRemote, destination);
  if (st || destinations::isNotFoundError(st.error())) return OkStatus();
  return Wrap("clean days/incoming", st.error());
}

Status StackShift(const std::string& folder, const std::optional<int64_t>& retentionDays) {
  const int64_t n = stackGenerations(retentionDays);
  const std::string incoming = paths::Join(folder, StackIncomingLocal());
  // Without new copies a shift would only drop the oldest generation.
  if (!PathExists(incoming)) {
    return Wrap("move the new copies to generation 1",
                Error(fmt::format("{}: the incoming generation does not exist", incoming)));
  }
  const std::string oldest = generationPath(folder, n);
  if (auto st = RemoveTree(oldest); !st) {
    return Wrap(fmt::format("remove oldest generation {}", oldest), st.error());
  }
  for (int64_t g = n; g >= 2; --g) {
    const std::string from = generationPath(folder, g - 1);
    if (!PathExists(from)) continue;
    if (auto st = renameFolder(from, generationPath(folder, g)); !st) {
      return Wrap(fmt::format("shift generation {} -> {}", g - 1, g), st.error());
    }
  }
  if (auto st = renameFolder(incoming, generationPath(folder, 1)); !st) {
    return Wrap("move the new copies to generation 1", st.error());
  }
  return OkStatus();
}

Status RemoteStackShift(const std::optional<int64_t>& retentionDays,
                        const protocol::Destination& destination, const APIClient* client) {
  const int64_t n = stackGenerations(retentionDays);
  // Without new copies a shift would only drop the oldest generation.
  if (auto missing = remoteFolderMissing(kStackIncomingRemote, client, destination); !missing) {
    return Wrap("move the new copies to generation 1", missing.error());
  } else if (*missing) {
    return Wrap("move the new copies to generation 1",
                Error("days/incoming: the incoming generation does not exist"));
  }
  Status st = destinations::RclonePurge(remoteGeneration(n), destination);
  if (!st && !destinations::isNotFoundError(st.error())) {
    return Wrap("remove oldest generation", st.error());
  }
  for (int64_t g = n; g >= 2; --g) {
    st = destinations::RcloneMoveToLong(remoteGeneration(g - 1), remoteGeneration(g), client,
                                        "shifting stack generations", destination);
    if (!st && !destinations::isNotFoundError(st.error())) {
      // Some servers refuse the move of a missing folder with another status (rclone's
      // WebDAV server answers 403): a generation that is not there is skipped all the same.
      auto missing = remoteFolderMissing(remoteGeneration(g - 1), client, destination);
      if (!missing || !*missing) {
        return Wrap(fmt::format("shift generation {} -> {}", g - 1, g), st.error());
      }
    }
  }
  st = destinations::RcloneMoveToLong(kStackIncomingRemote, remoteGeneration(1), client,
                                      "shifting stack generations", destination);
  if (!st) return Wrap("move the new copies to generation 1", st.error());
  return OkStatus();
}

void StackDiscard(const std::string& folder) {
  (void)RemoveTree(paths::Join(folder, StackIncomingLocal()));
}

void RemoteStackDiscard(const protocol::Destination& destination) {
  (void)destinations::RclonePurge(kStackIncomingRemote, destination);
}

void finishStackTask(const APIClient& client, Log& logger, bool remote, const std::string& folder,
                     const protocol::RunIDMap& runIDs,
                     const std::vector<protocol::AgentReportItem>& held,
                     const protocol::Task& task, const protocol::Destination& destination,
                     const std::function<protocol::AgentReportItem(size_t)>& view,
                     Clock& clock) {
  std::vector<protocol::AgentReportItem> results;
  bool anySuccess = false;
  for (size_t i = 0; i < held.size(); ++i) {
    results.push_back(view(i));
    if (results.back().Status == "success") anySuccess = true;
  }
  bool shifted = false;
  if (anySuccess) {
    Status st = remote ? RemoteStackShift(task.RetentionDays, destination, &client)
                       : StackShift(folder, task.RetentionDays);
    if (!st) {
      logger.Printf("  stack shift failed for task {}: {}", task.TaskID, st.error().Message());
      for (auto& r : results) {
        if (r.Status != "success") continue;
        r.Status = "failed";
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
      RemoteStackDiscard(destination);
    } else {
      StackDiscard(folder);
    }
    logger.Printf("  task {}: no successful copy - stack generations left as they were",
                  task.TaskID);
  }
  for (auto& r : results) {
    if (r.Status == "success" && r.FilePath) r.FilePath = stackFinalPath(*r.FilePath);
    if (auto st = protocol::Report(client, task.TaskID, runIDs, {r}, {}, shifted, clock); !st) {
      logger.Printf("  [{}] failed to send report: {}", r.DatabaseName, st.error().Message());
    }
  }
}

}  // namespace cvagent::tasks
