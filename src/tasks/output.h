#pragma once
// Where a unit's copy goes, for every engine: one name per unit that no other unit of the
// run and nothing already in the storage has, a temporary name for writes straight into a
// storage folder, and the guards every path built from server input passes.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/types.h"
#include "tasks/storage.h"

namespace cvagent::tasks {

struct taskQueueItem;

// Which storage a copy lands in, as one comparable text: two records naming the same folder
// or bucket give the same text.
std::string StorageIdentity(const protocol::Destination& d);
// A local folder storage by what it is (device and inode of the opened folder), so a link to
// it, another spelling or a second drive letter give the same text. Falls back to the
// cleaned path when the folder cannot be opened.
std::string FolderStorageIdentity(const std::string& path);

// The names the task's entries get, in the order of the entries: an entry whose name folds
// to one already given (letter case; "a:b" and "a_b" after an engine's folding) gets the
// first free "_2", "_3", ... suffix. The same entries give the same names on every run.
std::vector<std::string> UnitNames(const std::vector<std::string>& names);

// The local time of `now` as a copy's file name in the dated layout: 20261217_014512.
std::string CopyTimeStamp(WallTime now);

struct OutputRequest {
  // The unit's name by the engine's own rule, and the same rule for the task's other
  // entries (for the stable suffix).
  std::function<Result<std::string>(const std::string& entry)> nameOf;
  // Dated layout: the copy is <unit>/<fileName><ext>; stack layout: days/incoming/<unit><ext>.
  std::string fileName;
  std::string ext;
  // Extensions the copy may still gain before it is published (".7z" once encrypted):
  // none of these may exist either.
  std::vector<std::string> laterExts;
  bool isDir = false;
};

struct OutputPlan {
  std::string unit;           // the unit's name, suffixed where it collided
  std::string relPath;        // below the storage, forward slashes, with ext
  std::string folder;         // local folder the copy is written in (created)
  std::string finalPath;      // local path of the finished copy
  std::string writePath;      // where the tool writes: finalPath, or a temporary name
  bool direct = false;        // written straight into a storage folder: see CommitOutput
  // The folder the copy lands in, opened below the storage (or staging) folder without
  // crossing a link: the commit and the clean-up are steps below this handle.
  std::shared_ptr<DirHandle> dir;
};

// Plans and claims outputs for one queue run. Claims last until the planner is gone, so a
// unit that starts in the same second as a finished one still gets its own name.
class OutputPlanner {
 public:
  OutputPlanner() = default;
  OutputPlanner(const OutputPlanner&) = delete;
  OutputPlanner& operator=(const OutputPlanner&) = delete;

  Result<OutputPlan> Plan(const taskQueueItem& item, const OutputRequest& request);

  // Lists the names in a remote storage's folder (folders with a trailing "/"), so a name
  // already taken there is never given again. Without it remote storages are not looked at.
  using RemoteLister = std::function<Result<std::vector<std::string>>(
      const protocol::Destination& d, const std::string& folder)>;
  void SetRemoteLister(RemoteLister lister) { remoteLister_ = std::move(lister); }

 private:
  RemoteLister remoteLister_;
  std::mutex mu_;
  std::vector<OutputClaims::Claim> claims_;
};

// Moves a direct write from its temporary name to its final one, never over an existing
// copy. Nothing to do for writes into a staging folder.
Status CommitOutput(const OutputPlan& plan);
// Removes whatever the tool left of a failed write (both names of a direct write).
void DiscardOutput(const OutputPlan& plan);

// A temporary name beside `finalPath`, recognisable as this agent's: a failed write's
// leftover is removed by the next write into the folder. Never longer than the longest name
// a folder takes (255 bytes): a long final name is cut short in its temporary form.
std::string TemporaryNameFor(const std::string& finalPath);
inline constexpr size_t kMaxNameBytes = 255;
void ForgetTemporaryName(const std::string& tempPath);
// Removes the leftover temporary names in `folder` whose writer is gone: this process's
// own that no running write uses, and other processes' whose owner lock nobody holds.
void RemoveStaleTemporaries(const DirHandle& folder);

namespace output_detail {
// A forked test child takes a token of its own, as another agent would have.
void NewProcessTokenForTest();
}  // namespace output_detail

// Opens a storage (or staging) folder to work below it; a missing one is made first, since
// where it lives is the operator's or the agent's own choice.
Result<DirHandle> OpenStorageFolder(const std::string& path);

// Fails when a folder between `root` and `path` (or `path` itself) is a link or junction.
Status CheckNoLinks(const std::string& root, const std::string& path);

}  // namespace cvagent::tasks
