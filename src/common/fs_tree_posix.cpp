// The tree helpers work relative to open folders (openat and friends) and never follow a
// link: a folder swapped for a link while they run is not entered.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/fs.h"
#include "common/fs_tree_detail.h"
#include "common/ownedfd_posix.h"
#include "common/paths.h"

namespace cvagent {

namespace {

TreeEntry entryOf(const std::string& path, const struct stat& st) {
  TreeEntry e;
  e.path = path;
  e.isLink = S_ISLNK(st.st_mode);
  e.isDir = S_ISDIR(st.st_mode);
  if (!e.isDir) e.size = static_cast<int64_t>(st.st_size);
  e.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return e;
}

std::string child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The names in the open folder `fd` (shown as `dir` in errors), sorted; "." and ".." left
// out. The descriptor stays open.
Status listFolder(int fd, const std::string& dir, std::vector<std::string>& names) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return SystemError(errno, "open {}", dir);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return SystemError(err, "open {}", dir);
  }
  ::rewinddir(d);
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return SystemError(err, "read {}", dir);
  std::sort(names.begin(), names.end());
  return OkStatus();
}

// Opens the folder `name` in `dirFd` without following a link, and only when it is still
// the folder `seen` describes (the one that was checked). `mode` is O_RDONLY or O_PATH.
int openSameFolder(int dirFd, const std::string& name, const struct stat& seen,
                   int mode = O_RDONLY) {
  const int fd = ::openat(dirFd, name.c_str(), mode | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

Status walkFolder(int fd, const std::string& dir,
                  const std::function<bool(const TreeEntry&)>& visit, bool skipErrors) {
  std::vector<std::string> names;
  if (auto st = listFolder(fd, dir, names); !st) {
    return skipErrors ? OkStatus() : st;
  }
  for (const std::string& name : names) {
    const std::string p = child(dir, name);
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (skipErrors) continue;
      return SystemError(errno, "lstat {}", p);
    }
    const TreeEntry e = entryOf(p, st);
    if (!visit(e)) continue;
    if (!e.isDir) continue;
    OwnedFd sub(openSameFolder(fd, name, st));
    if (!sub.valid()) {
      if (skipErrors) continue;
      return SystemError(errno, "open {}", p);
    }
    if (auto s2 = walkFolder(sub.get(), p, visit, skipErrors); !s2) return s2;
  }
  return OkStatus();
}

Status removeError(const std::string& path, int err) {
  return SystemError(err, "remove {}", path);
}

// Removes the entry `name` of the open folder `dirFd` (shown as `path`) with everything
// below it. A folder is emptied through its own descriptor, so nothing outside is reached
// even when a folder is replaced by a link meanwhile.
Status removeAt(int dirFd, const std::string& name, const std::string& path) {
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? OkStatus() : removeError(path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // unlinkat never follows the name it removes: a link goes, its target stays.
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return removeError(path, errno);
    return OkStatus();
  }
  fs_tree_detail::BeforeOpenFolder(path);
  OwnedFd fd(openSameFolder(dirFd, name, st));
  if (!fd.valid()) {
    if (errno == ENOENT) return OkStatus();
    if (errno == ELOOP || errno == ENOTDIR || errno == ESTALE) {
      return Error(fmt::format(
          "remove {}: it was replaced while it was being removed; left in place", path));
    }
    return removeError(path, errno);
  }
  Status first = OkStatus();
  std::vector<std::string> names;
  if (auto ls = listFolder(fd.get(), path, names); !ls) first = ls;
  for (const std::string& n : names) {
    Status s = removeAt(fd.get(), n, child(path, n));
    if (!s && first) first = s;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first) {
    first = removeError(path, errno);
  }
  return first;
}

}  // namespace

Result<TreeEntry> StatEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return SystemError(errno, "lstat {}", path);
  }
  return entryOf(path, st);
}

Status WalkTree(const std::string& root, const std::function<bool(const TreeEntry&)>& visit,
                bool skipErrors) {
  // The root itself is the caller's choice and may be reached through a link.
  OwnedFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return skipErrors ? OkStatus()
                      : SystemError(errno, "open {}", root);
  }
  return walkFolder(fd.get(), root, visit, skipErrors);
}

Status RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return OkStatus();
  const size_t slash = p.rfind('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Error(fmt::format(
        "remove {}: refusing to remove a path that ends in \"/\", \".\" or \"..\"", path));
  }
  // The folders above the last element are the caller's; the last one is never followed.
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : p.substr(0, slash);
  OwnedFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return OkStatus();
    return removeError(path, errno);
  }
  return removeAt(dir.get(), name, path);
}

namespace fs_tree_detail {

Status RemoveAt(std::intptr_t dir, const std::string& name, const std::string& path) {
  return removeAt(static_cast<int>(dir), name, path);
}

Status CheckElementsNotLinks(const std::string& path, const std::string& base,
                             const std::vector<PathElement>& below) {
  if (below.empty()) return OkStatus();
  auto unreadable = [&](const std::string& at, int err) {
    return SystemError(err, "cannot check {} for links", at);
  };
  OwnedFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return OkStatus();
    return unreadable(base, errno);
  }
  // Each folder is held open while the next element is looked at, so an element checked
  // once stays the one below which the next is checked.
  OwnedFd held(-1);
  int cur = dir.get();
  for (size_t i = 0; i < below.size(); ++i) {
    const std::string at = path.substr(0, below[i].end);
    struct stat st;
    if (::fstatat(cur, below[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return OkStatus();
      return unreadable(at, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return Error(fmt::format("{} is a symbolic link or junction; refusing to follow it", at));
    }
    if (i + 1 == below.size() || !S_ISDIR(st.st_mode)) return OkStatus();
    const int next = openSameFolder(cur, below[i].name, st, O_PATH);
    if (next < 0) {
      if (errno == ENOENT) return OkStatus();
      if (errno == ELOOP || errno == ENOTDIR || errno == ESTALE) {
        return Error(
            fmt::format("{} changed while it was being checked; refusing to follow it", at));
      }
      return unreadable(at, errno);
    }
    held.reset(next);
    cur = next;
  }
  return OkStatus();
}

}  // namespace fs_tree_detail

}  // namespace cvagent
