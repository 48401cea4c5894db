#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/privatedir.h"

namespace cvagent {

// Owner-only: the agent runs as root or as its own service account.
Status ProtectPrivateDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return SystemError(errno, "chmod {}", path);
  }
  return OkStatus();
}

namespace {

Error linkRefusal(const std::string& path) {
  return Error(fmt::format(
      "{} is a symbolic link, not a folder; the agent never follows one there - remove it", path));
}

// Checks what was opened as `path`: a folder of this account, then closed to others.
Status checkOwnFolder(int fd, const std::string& path, PrivateDirFound* found) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return SystemError(errno, "stat {}", path);
  }
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format(
        "{} belongs to another account (user id {}); the agent uses only a folder of its own "
        "there - remove it",
        path, st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    if (found != nullptr) found->wasOpen = true;
    if (::fchmod(fd, 0700) != 0 && found != nullptr) {
      found->protectError = fmt::format("chmod {}: {}", path, SystemErrorText(errno));
    }
  }
  return OkStatus();
}

}  // namespace

Result<DirHandle> OpenPrivateDir(const std::string& parent, const std::string& name,
                                 PrivateDirFound* found, bool /*replaceAccess*/) {
  if (!PathExists(parent)) {
    if (Status st = CreateDirs(parent); !st) return st.error();
  }
  auto top = DirHandle::Open(parent);
  if (!top) return top.error();
  const int pfd = static_cast<int>(top->Native());
  const std::string path = top->PathOf(name);
  struct stat pst;
  if (::fstat(pfd, &pst) != 0) {
    return SystemError(errno, "stat {}", parent);
  }
  if ((pst.st_mode & S_IWOTH) != 0 && (pst.st_mode & S_ISVTX) == 0) {
    return Error(fmt::format(
        "{} may be changed by every account (writable without the sticky bit); anyone could "
        "put a link in place of {} there - choose a folder others cannot write to",
        parent, name));
  }
  if (::mkdirat(pfd, name.c_str(), 0700) == 0) {
    if (found != nullptr) found->created = true;
  } else if (errno != EEXIST) {
    return SystemError(errno, "mkdir {}", path);
  }
  // Below the parent's handle, never through a link, even one swapped in just now.
  auto dir = top->OpenDir(name);
  if (!dir) {
    struct stat lst;
    if (::fstatat(pfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(lst.st_mode)) return linkRefusal(path);
      if (!S_ISDIR(lst.st_mode)) return Error(fmt::format("{} is not a folder - remove it", path));
    }
    return dir.error();
  }
  if (Status st = checkOwnFolder(static_cast<int>(dir->Native()), path, found); !st) {
    return st.error();
  }
  return dir;
}

Result<DirHandle> MakeNewPrivateDir(const DirHandle& parent, const std::string& name) {
  const std::string path = parent.PathOf(name);
  if (::mkdirat(static_cast<int>(parent.Native()), name.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Error(fmt::format("mkdir {}: the folder already exists", path));
    return SystemError(errno, "mkdir {}", path);
  }
  return parent.OpenDir(name);
}

}  // namespace cvagent
