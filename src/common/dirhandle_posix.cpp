// Every step below the held folder goes through openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, so the kernel refuses a link or an escape in the same step that
// opens the path; kernels without openat2 get a walk that opens one element at a time
// without following any.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/dirhandle.h"
#include "common/fs_tree_detail.h"
#include "common/ownedfd_posix.h"
#include "common/pathrule.h"

#ifndef SYS_openat2
// A kernel that lacks the call answers ENOSYS, which openBeneathFd takes as the signal to walk the
// path itself.
#define SYS_openat2 437
#endif

namespace cvagent {

namespace dirhandle_detail {
// When true, openBeneathFd goes straight to the element-by-element walk. An ENOSYS does not set
// it, so the next open tries openat2 again.
bool gNoOpenat2 = false;
// When true, Rename skips renameat2 and starts with the link or mkdir route.
bool gNoRenameNoreplace = false;
}  // namespace dirhandle_detail

namespace {

// Joins the first `n` elements only: {"a", "b", "c"} with n = 2 gives "a/b". `n` must not exceed
// the size.
std::string joinedElems(const std::vector<std::string>& elems, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += elems[i];
  }
  return out;
}

// Opens elems[0..n) below `root` with `flags` for the last one. -1 with errno on failure:
// ELOOP or EXDEV when a link or an escape was met.
int openBeneathFd(int root, const std::vector<std::string>& elems, size_t n, int flags) {
  // No element means the root itself: dirParentOf asks for this when `rel` is a single name.
  // `flags` is not applied, as the duplicate keeps the mode `root` was opened with.
  if (n == 0) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (!dirhandle_detail::gNoOpenat2) {
    // Zeroed because openat2 rejects a non-zero mode when no file is being created.
    struct open_how how {};
    // RESOLVE_NO_SYMLINKS refuses a link as the last element too (ELOOP); O_NOFOLLOW would
    // instead open it with O_PATH, or call it "not a directory".
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string rel = joinedElems(elems, n);
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Only a missing system call leads on to the walk. Any other error is the kernel's verdict on
    // this path and is final.
    if (errno != ENOSYS) return -1;
  }
  // A duplicate, so that the walk owns what it closes and the caller's `root` stays open.
  OwnedFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return -1;
  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    // O_NOFOLLOW with O_DIRECTORY refuses a link on the way ("not a directory"); the last
    // element is a folder (O_DIRECTORY) or opened for reading, where O_NOFOLLOW refuses it.
    const int f = last ? flags : O_PATH | O_DIRECTORY;
    OwnedFd next(::openat(cur.get(), elems[i].c_str(), f | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link met with O_DIRECTORY shows as "not a directory": say what it is.
      const int err = errno;
      struct stat st;
      if ((err == ENOTDIR || err == ELOOP) &&
          ::fstatat(cur.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        // fstatat may have changed errno, and callers read it right after the -1.
        errno = err;
      }
      return -1;
    }
    cur = std::move(next);
  }
  return cur.release();
}

// Turns the two codes that openBeneathFd gives for a link or an escape into one plain explanation;
// other codes keep the system's text and kind.
Error dirStepError(const std::string& what, const std::string& path, int err) {
  if (err == ELOOP || err == EXDEV) {
    return Error(fmt::format(
        "{} {}: a symbolic link or junction is in the way; the agent never follows one", what,
        path));
  }
  return SystemError(err, "{} {}", what, path);
}

// The folder holding the last element of `rel`, and that element's name; `missing` when
// a folder on the way does not exist.
struct DirParentFd {
  OwnedFd fd;
  std::string name;
  // When set, `fd` holds no folder, so callers test this before they use it.
  bool missing = false;
};

// Splits "a/b/c.txt" into an open descriptor for a/b and the name "c.txt". Callers then act on the
// name relative to that descriptor, so swapping a folder on the way for a link afterwards cannot
// redirect them.
Result<DirParentFd> dirParentOf(int root, const std::string& shown, std::string_view rel,
                        const char* what) {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  DirParentFd p{OwnedFd(openBeneathFd(root, *elems, elems->size() - 1, O_PATH | O_DIRECTORY)),
           elems->back()};
  if (p.fd.get() < 0) {
    // ENOTDIR counts as missing too: with a plain file in a folder's place, nothing can exist
    // below it. Each caller decides whether that is an error.
    if (errno == ENOENT || errno == ENOTDIR) {
      p.missing = true;
      return p;
    }
    return dirStepError(what, shown, errno);
  }
  return p;
}

Error dirMissingError(const char* what, const std::string& shown) {
  return SystemError(ENOENT, "{} {}", what, shown);
}

TreeEntry dirEntryOf(const std::string& path, const struct stat& st) {
  TreeEntry e;
  e.path = path;
  e.isLink = S_ISLNK(st.st_mode);
  e.isDir = S_ISDIR(st.st_mode);
  // A folder's size stays 0; for a link, st_size is the length of its target text.
  if (!e.isDir) e.size = static_cast<int64_t>(st.st_size);
  e.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return e;
}

// EINVAL means that this kind of file cannot be synced at all, so it counts as done; other
// failures leave errno for the caller.
bool dirSyncFd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

void DirHandle::close() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
  // Marks the handle as empty, so a second close does nothing instead of closing a number that may
  // since belong to another file.
  h_ = -1;
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno, "open {}", path);
  return DirHandle(fd, path);
}

Result<FolderIdentity> DirHandle::Identity() const {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) {
    return SystemError(errno, "stat {}", path_);
  }
  // An inode number is unique only within its device, so both are needed. They come from the open
  // descriptor and stay the same if the folder is renamed.
  return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Result<DirHandle> DirHandle::OpenDir(std::string_view rel) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  const int fd =
      openBeneathFd(static_cast<int>(h_), *elems, elems->size(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return dirStepError("open", PathOf(rel), errno);
  return DirHandle(fd, PathOf(rel));
}

// Goes down one element at a time, making each folder inside the one just opened. Folders made
// before a failure stay.
Result<DirHandle> DirHandle::MakeDirs(std::string_view rel) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  OwnedFd cur(::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < elems->size() && cur.get() >= 0; ++i) {
    const std::string at = PathOf(joinedElems(*elems, i + 1));
    // EEXIST is accepted without asking what is there, because the open below settles it: a file
    // or a link in that place fails.
    if (::mkdirat(cur.get(), (*elems)[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return SystemError(errno, "mkdir {}", at);
    }
    const std::vector<std::string> one{(*elems)[i]};
    OwnedFd next(openBeneathFd(cur.get(), one, 1, O_RDONLY | O_DIRECTORY));
    if (next.get() < 0) return dirStepError("mkdir", at, errno);
    cur = std::move(next);
  }
  // Reached with a negative descriptor only when the first duplication failed, as the loop returns
  // on its own failures.
  if (cur.get() < 0) return SystemError(errno, "open {}", path_);
  return DirHandle(cur.release(), PathOf(rel));
}

// An empty optional means that nothing is there, including when a parent is missing; an error
// means that the system could not tell.
Result<std::optional<TreeEntry>> DirHandle::Stat(std::string_view rel) const {
  auto p = dirParentOf(static_cast<int>(h_), PathOf(rel), rel, "stat");
  if (!p) return p.error();
  if (p->missing) return std::optional<TreeEntry>();
  struct stat st;
  if (::fstatat(p->fd.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<TreeEntry>();
    return SystemError(errno, "stat {}", PathOf(rel));
  }
  return std::optional<TreeEntry>(dirEntryOf(PathOf(rel), st));
}

Result<std::vector<std::string>> DirHandle::List(std::string_view rel) const {
  OwnedFd fd(-1);
  if (rel.empty()) {
    // Opens "." anew rather than duplicating the handle: a duplicate shares the read position, so
    // a second listing would start where the first one ended.
    fd = OwnedFd(::openat(static_cast<int>(h_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    auto sub = OpenDir(rel);
    if (!sub) return sub.error();
    // `sub` keeps its own descriptor, so the listing needs one that outlives this block.
    fd = OwnedFd(::fcntl(static_cast<int>(sub->h_), F_DUPFD_CLOEXEC, 0));
  }
  if (fd.get() < 0) return SystemError(errno, "open {}", PathOf(rel));
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return SystemError(errno, "open {}", PathOf(rel));
  // The DIR stream now owns the descriptor and closedir closes it; keeping it in `fd` as well
  // would close it twice.
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return SystemError(err, "read {}", PathOf(rel));
  // The system returns names in no set order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Moves an entry without replacing one already at `to`. It holds both parent folders open, tries
// the kernel's exclusive rename, then falls back by type: hard link for files and links, a
// placeholder folder for folders.
Status DirHandle::Rename(std::string_view from, std::string_view to) const {
  const auto failed = [&](int err) {
    if (err == ELOOP || err == EXDEV) return dirStepError("rename", PathOf(from), err);
    return Error(
        fmt::format("rename {} {}: {}", PathOf(from), PathOf(to), SystemErrorText(err)));
  };
  auto pf = dirParentOf(static_cast<int>(h_), PathOf(from), from, "rename");
  if (!pf) return pf.error();
  if (pf->missing) return failed(ENOENT);
  auto pt = dirParentOf(static_cast<int>(h_), PathOf(to), to, "rename");
  if (!pt) return pt.error();
  if (pt->missing) return failed(ENOENT);
  const int a = pf->fd.get(), b = pt->fd.get();
  const char* fromName = pf->name.c_str();
  const char* toName = pt->name.c_str();
  int err = 0;
  if (!dirhandle_detail::gNoRenameNoreplace) {
    if (::renameat2(a, fromName, b, toName, RENAME_NOREPLACE) == 0) return OkStatus();
    err = errno;
    // Only "flag or call not supported" goes on to the fallback; an existing target (EEXIST), for
    // one, ends here.
    if (err != EINVAL && err != ENOSYS) return failed(err);
  }
  // No RENAME_NOREPLACE here (NFS, many FUSE file systems).
  struct stat st;
  if (::fstatat(a, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    // A hard link fails on an existing name just as well.
    if (::linkat(a, fromName, b, toName, 0) != 0) return failed(errno);
    (void)::unlinkat(a, fromName, 0);
    return OkStatus();
  }
  // A folder renamed onto an empty folder replaces it, onto anything else fails: the empty
  // folder made here exclusively is the only thing it can replace.
  if (::mkdirat(b, toName, 0700) != 0) return failed(errno);
  if (::renameat(a, fromName, b, toName) != 0) {
    // Saved first, because the clean-up call below can overwrite errno.
    err = errno;
    (void)::unlinkat(b, toName, AT_REMOVEDIR);  // only while still empty
    return failed(err);
  }
  return OkStatus();
}

Status DirHandle::Remove(std::string_view rel) const {
  auto p = dirParentOf(static_cast<int>(h_), PathOf(rel), rel, "remove");
  if (!p) return p.error();
  // With its parent gone the entry is gone too, which is what the caller wanted.
  if (p->missing) return OkStatus();
  return fs_tree_detail::RemoveAt(p->fd.get(), p->name, PathOf(rel));
}

// Pulls pieces from `next` and writes them to a file that must not exist yet. An empty piece ends
// the content, so a source must not return one midway.
Status DirHandle::WriteNewFileFrom(std::string_view rel, const NextPiece& next) const {
  auto p = dirParentOf(static_cast<int>(h_), PathOf(rel), rel, "create");
  if (!p) return p.error();
  if (p->missing) return dirMissingError("create", PathOf(rel));
  const std::string shown = PathOf(rel);
  OwnedFd fd(::openat(p->fd.get(), p->name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return SystemError(errno, "create {}", shown);
  while (true) {
    auto piece = next();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    const std::string_view content = *piece;
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError(errno, "write {}", shown);
      }
      // write may take only part of a piece: if 4 of 10 bytes went out, the next round sends the
      // remaining 6.
      done += static_cast<size_t>(n);
    }
  }
  if (!dirSyncFd(fd.get())) return SystemError(errno, "sync {}", shown);
  // The parent was opened with O_PATH, which fsync does not accept, so it is opened again for
  // reading. Syncing it puts the new name on disk; a failure here is ignored, as the content is
  // already synced.
  OwnedFd dir(::openat(p->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)dirSyncFd(dir.get());
  return OkStatus();
}

// Hands the file to `sink` in pieces of at most 1 MiB and stops quietly at `maxBytes`. With a
// limit of 1.5 MiB, the reads ask for at most 1 MiB, then for what is left.
Status DirHandle::ReadFileInto(std::string_view rel, const Seen& sink, size_t maxBytes) const {
  auto elems = pathrule::RelativeElements(rel);
  if (!elems) return elems.error();
  OwnedFd fd(openBeneathFd(static_cast<int>(h_), *elems, elems->size(), O_RDONLY));
  if (fd.get() < 0) return dirStepError("open", PathOf(rel), errno);
  std::vector<char> buf(1 << 20);
  for (size_t left = maxBytes; left > 0;) {
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "read {}", PathOf(rel));
    }
    if (n == 0) break;
    // The view points into `buf`, which the next read overwrites, so the sink must copy what it
    // wants to keep.
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= static_cast<size_t>(n);
  }
  return OkStatus();
}

// Compares device and inode without following a link in the last element of either path. Any
// failure to look counts as "not the same", so false does not prove that they differ.
Result<bool> DirHandle::SameEntry(std::string_view rel, const std::string& fullPath) const {
  auto p = dirParentOf(static_cast<int>(h_), PathOf(rel), rel, "stat");
  if (!p || p->missing) return false;
  struct stat a, b;
  if (::fstatat(p->fd.get(), p->name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::lstat(fullPath.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace cvagent
