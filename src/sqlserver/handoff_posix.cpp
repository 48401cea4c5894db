// SQL Server for Linux runs as its own account and reaches the hand-off folder through a
// group. The folder is writable by that group, so every step inside it is taken relative to
// the held folder, with openat2 refusing links, and rights are changed on opened files only.
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/ownedfd_posix.h"
#include "common/paths.h"
#include "common/settings.h"
#include "sqlserver/handoff.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

namespace cvagent::sqlserver {

namespace {

// SQL Server for Linux reaches the hand-off folder and the copies in it through a group:
// MSSQL_GROUP, else "mssql" when that group exists. Without one the folder stays private to
// the agent.
Result<std::optional<gid_t>> handoffGroup() {
  const std::string name = mssqlGroupSetting.empty() ? "mssql" : mssqlGroupSetting;
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (found != nullptr) return std::optional<gid_t>(found->gr_gid);
  if (mssqlGroupSetting.empty()) return std::optional<gid_t>();
  if (rc != 0) {
    return SystemError(rc, "cannot look up the group {} (MSSQL_GROUP)", Quote(name));
  }
  return Error(fmt::format(
      "the group {} named by MSSQL_GROUP does not exist on this computer; create it and add "
      "SQL Server's account (mssql) to it, or change the setting",
      Quote(name)));
}

int dirFd(const DirHandle& dir) { return static_cast<int>(dir.Native()); }

// Opens the entry `name` of the held folder without crossing any link; -1 with errno.
int openInHandoff(const DirHandle& dir, const std::string& name, int flags, mode_t mode = 0) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirFd(dir), name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Before openat2 (Linux 5.6): a single name with O_NOFOLLOW is just as safe.
  return ::openat(dirFd(dir), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}

Error entryError(const std::string& what, const std::string& path, int err) {
  if (err == ELOOP || err == EXDEV) {
    return Error(fmt::format(
        "{} {}: a symbolic link is in the way; the agent never follows one in the hand-off "
        "folder",
        what, path));
  }
  return SystemError(err, "{} {}", what, path);
}

Error notPlainFile(const std::string& path) {
  return Error(fmt::format(
      "{} is not a plain file (something else was put in its place); it is left alone", path));
}

Status ownedByUs(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError(errno, "stat {}", path);
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format(
        "the folder {} belongs to another account (uid {}), not to the agent's; the agent does "
        "not hand copies to SQL Server through it: remove it, or name another folder with "
        "MSSQL_BACKUP_DIR",
        path, st.st_uid));
  }
  return OkStatus();
}

Status setGroupAndMode(int fd, const std::string& path, std::optional<gid_t> gid, mode_t shared,
                       mode_t alone) {
  if (gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) {
    return SystemError(errno, "chown {}", path);
  }
  if (::fchmod(fd, gid ? shared : alone) != 0) {
    return SystemError(errno, "chmod {}", path);
  }
  return OkStatus();
}

Status copyFd(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno, "read {}", from);
    }
    if (n == 0) return OkStatus();
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return SystemError(errno, "write {}", to);
      }
      done += w;
    }
  }
}

class FlockHandoffLock : public HandoffLock {
 public:
  explicit FlockHandoffLock(int fd) : fd_(fd) {}

 private:
  OwnedFd fd_;
};

// A fresh open of the held folder: flock belongs to the open, not to the folder handle.
Result<std::unique_ptr<HandoffLock>> lockHandoff(const DirHandle& dir, int op, bool wait) {
  OwnedFd fd(::openat(dirFd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno, "open {}", dir.Path());
  // A clean-up holds the folder for moments; SQL Server's account, which may open the folder
  // too, must not be able to hold a job up for long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::flock(fd.get(), op | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      // A file system without locks (some network mounts) must not stop the work; only the
      // clean-up, which then cannot tell a leftover from a live copy, stays away.
      if (wait) return std::unique_ptr<HandoffLock>(new FlockHandoffLock(-1));
      return SystemError(errno, "lock {}", dir.Path());
    }
    if (!wait) return std::unique_ptr<HandoffLock>();
    if (std::chrono::steady_clock::now() >= until) {
      return Error(fmt::format(
          "the hand-off folder {} stayed locked by another process for 30 seconds", dir.Path()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unique_ptr<HandoffLock>(new FlockHandoffLock(fd.release()));
}

}  // namespace

// Beside the data folder rather than in it: SQL Server's account must pass through every
// folder above the hand-off folder, and the data folder stays closed to it.
std::string handoffRoot() {
  const std::string parent = tempDirSetting.empty() ? paths::Dir(DataFolder()) : tempDirSetting;
  return paths::Join(parent, "cvmssql");
}

Status handoffDirIsOurs(const DirHandle& dir) { return ownedByUs(dirFd(dir), dir.Path()); }

Result<DirHandle> prepareHandoffDir(const std::string& root, const std::string& folderName,
                                    const std::string&) {
  auto gid = handoffGroup();
  if (!gid) return gid.error();
  const std::string dir = paths::Join(root, folderName);
  const auto cannotCreate = [&](const Error& e) {
    return Error(fmt::format("cannot create {}: {}", dir, e.Message()));
  };
  // The folder above is the operator's (TEMP_DIR) or the system's; from there on every
  // folder is the agent's own and is never reached through a link.
  const std::string parent = paths::Dir(root);
  if (Status st = CreateDirs(parent); !st) return cannotCreate(st.error());
  auto top = DirHandle::Open(parent);
  if (!top) return cannotCreate(top.error());
  auto base = top->MakeDirs(paths::Base(root));
  if (!base) return cannotCreate(base.error());
  if (Status st = handoffDirIsOurs(*base); !st) return st.error();
  auto inst = base->MakeDirs(folderName);
  if (!inst) return cannotCreate(inst.error());
  if (Status st = handoffDirIsOurs(*inst); !st) return st.error();
  // The group may pass through the folder above (not list it) and work in the instance's.
  Status st = setGroupAndMode(dirFd(*base), root, *gid, 0710, 0700);
  if (st) st = setGroupAndMode(dirFd(*inst), dir, *gid, 0770, 0700);
  if (!st)
    return Error(fmt::format("cannot set access rights on {}: {}", dir, st.error().Message()));
  return std::move(*inst);
}

Status moveIntoHandoff(const std::string& from, const DirHandle& dir, const std::string& name) {
  const std::string to = dir.PathOf(name);
  if (::renameat2(AT_FDCWD, from.c_str(), dirFd(dir), name.c_str(), RENAME_NOREPLACE) == 0) {
    return OkStatus();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No RENAME_NOREPLACE on this file system: a hard link fails on an existing name too.
    if (::linkat(AT_FDCWD, from.c_str(), dirFd(dir), name.c_str(), 0) == 0) {
      (void)::unlink(from.c_str());
      return OkStatus();
    }
    err = errno;
  }
  if (err != EXDEV) return SystemError(err, "rename {} {}", from, to);
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return SystemError(errno, "open {}", from);
  OwnedFd out(openInHandoff(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (out.get() < 0) return entryError("create", to, errno);
  if (Status st = copyFd(in.get(), out.get(), from, to); !st) return st;
  if (::close(out.release()) != 0) {
    return SystemError(errno, "close {}", to);
  }
  if (::unlink(from.c_str()) != 0) {
    return SystemError(errno, "remove {}", from);
  }
  return OkStatus();
}

Status handToSQLServer(const DirHandle& dir, const std::string& name) {
  auto gid = handoffGroup();
  if (!gid) return gid.error();
  const std::string path = dir.PathOf(name);
  // Non-blocking: a FIFO put in the copy's place must not hold the restore.
  OwnedFd fd(openInHandoff(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return entryError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return SystemError(errno, "stat {}", path);
  if (!S_ISREG(st.st_mode)) return notPlainFile(path);
  return setGroupAndMode(fd.get(), path, *gid, 0640, 0600);
}

Status takeFromSQLServer(const DirHandle& dir, const std::string& name, const std::string& to) {
  const std::string from = dir.PathOf(name);
  // O_PATH: neither the rename nor this check needs the right to read the file.
  OwnedFd fd(openInHandoff(dir, name, O_PATH));
  if (fd.get() < 0) return entryError("open", from, errno);
  struct stat held;
  if (::fstat(fd.get(), &held) != 0) {
    return SystemError(errno, "stat {}", from);
  }
  if (!S_ISREG(held.st_mode)) return notPlainFile(from);
  if (::renameat(dirFd(dir), name.c_str(), AT_FDCWD, to.c_str()) == 0) {
    // The name may have been given to something else between the check and the rename.
    struct stat moved;
    if (::lstat(to.c_str(), &moved) != 0 || moved.st_dev != held.st_dev ||
        moved.st_ino != held.st_ino) {
      (void)::unlink(to.c_str());
      return Error(fmt::format(
          "{} was replaced by something else while it was moved; the copy is not used", from));
    }
    return OkStatus();
  }
  if (errno != EXDEV) {
    return SystemError(errno, "rename {} {}", from, to);
  }
  // Another file system: copy what was checked, opened again for reading and proved to be
  // the same file.
  OwnedFd in(openInHandoff(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return entryError("open", from, errno);
  struct stat again;
  if (::fstat(in.get(), &again) != 0 || again.st_dev != held.st_dev ||
      again.st_ino != held.st_ino) {
    return Error(fmt::format(
        "{} was replaced by something else while it was moved; the copy is not used", from));
  }
  OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return SystemError(errno, "create {}", to);
  if (Status st = copyFd(in.get(), out.get(), from, to); !st) return st;
  if (::close(out.release()) != 0) {
    return SystemError(errno, "close {}", to);
  }
  if (::unlinkat(dirFd(dir), name.c_str(), 0) != 0) {
    return SystemError(errno, "remove {}", from);
  }
  return OkStatus();
}

Result<std::unique_ptr<HandoffLock>> lockHandoffShared(const DirHandle& dir) {
  return lockHandoff(dir, LOCK_SH, true);
}

Result<std::unique_ptr<HandoffLock>> lockHandoffAlone(const DirHandle& dir) {
  return lockHandoff(dir, LOCK_EX, false);
}

}  // namespace cvagent::sqlserver
