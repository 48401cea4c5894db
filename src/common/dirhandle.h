#pragma once
// A folder held open, with every step inside it taken relative to the handle. A path given
// to its methods is relative and is resolved beneath the folder without crossing any link
// or junction, as one step with the check: a link swapped in between a check and the work
// is refused, never followed, and nothing outside the folder is ever reached.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

namespace cvagent {

// What a folder is, whatever it is called: device and inode (volume serial and file ID on
// Windows). Two spellings of one folder, a link to it or a second drive letter give the
// same identity.
struct FolderIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FolderIdentity& o) const { return volume == o.volume && file == o.file; }
  bool operator<(const FolderIdentity& o) const {
    return volume != o.volume ? volume < o.volume : file < o.file;
  }
  std::string Text() const;
};

class DirHandle {
 public:
  // Opens the folder `path`. The folder itself may be reached through a link: where a
  // storage lives is the operator's choice. Everything below it is the agent's to guard.
  static Result<DirHandle> Open(const std::string& path);

  DirHandle() = default;
  ~DirHandle();
  DirHandle(DirHandle&& other) noexcept;
  DirHandle& operator=(DirHandle&& other) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  bool valid() const;
  // The path it was opened as (for messages; never opened again).
  const std::string& Path() const { return path_; }
  // The path of `rel` below it, for messages and for tools that need a path.
  std::string PathOf(std::string_view rel) const;
  Result<FolderIdentity> Identity() const;
  // The system's handle (a descriptor on Linux, a HANDLE on Windows), still owned by this.
  std::intptr_t Native() const { return h_; }

  // The existing folder `rel` below this one.
  Result<DirHandle> OpenDir(std::string_view rel) const;
  // Creates the missing folders of `rel` below this one and opens the last.
  Result<DirHandle> MakeDirs(std::string_view rel) const;
  // The entry `rel` itself (a link is shown as the link); none when it does not exist.
  Result<std::optional<TreeEntry>> Stat(std::string_view rel) const;
  // The names in the folder `rel` ("" for this one), sorted.
  Result<std::vector<std::string>> List(std::string_view rel = {}) const;
  // Renames `from` to `to`, both below this folder, never replacing anything at `to`.
  // Where the file system cannot refuse a replacement itself, a file is linked to its new
  // name and a folder is renamed onto a fresh empty folder made for it, so an existing copy
  // is still never replaced.
  Status Rename(std::string_view from, std::string_view to) const;
  // Removes `rel` with everything below it; a link is removed, never followed. A missing
  // entry is not an error.
  Status Remove(std::string_view rel) const;
  // Writes `content` to the new file `rel` (failing when it exists) and syncs it.
  Status WriteNewFile(std::string_view rel, std::string_view content) const;
  // The same, streamed: `next` gives the pieces in order, an empty one at the end.
  using NextPiece = std::function<Result<std::string_view>()>;
  Status WriteNewFileFrom(std::string_view rel, const NextPiece& next) const;
  // Copies the file `source` (a path of the agent's own, e.g. its staging) to the new file
  // `rel`: the copy is written into the held folder, never into wherever its path leads now.
  // `seen`, when given, gets every piece as it is written (to digest the copy in passing).
  using Seen = std::function<void(std::string_view)>;
  Status CopyNewFile(std::string_view rel, const std::string& source, const Seen& seen = {}) const;
  // Reads the file `rel`, at most `maxBytes`.
  Result<std::string> ReadFile(std::string_view rel, size_t maxBytes) const;
  // Reads the file `rel` (at most `maxBytes` of it), piece by piece, into `sink`.
  Status ReadFileInto(std::string_view rel, const Seen& sink, size_t maxBytes = SIZE_MAX) const;
  // Whether `fullPath`, opened as the system opens it, is the entry `rel` of this folder:
  // a path that looks inside by its text but names something else (another letter case on
  // a case-sensitive folder) is not. A missing entry on either side gives false.
  Result<bool> SameEntry(std::string_view rel, const std::string& fullPath) const;

 private:
  DirHandle(std::intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  void close();
  std::intptr_t h_ = -1;
  std::string path_;
};

namespace dirhandle_detail {
// Tests take away openat2 (to prove the element-by-element walk) and RENAME_NOREPLACE (as
// on NFS) on Linux.
extern bool gNoOpenat2;
extern bool gNoRenameNoreplace;
}  // namespace dirhandle_detail

}  // namespace cvagent
