#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/filelock.h"
#include "common/fs.h"

namespace cvagent {

namespace {

// Opened with `at` as the folder: a link is refused (ELOOP), a planted FIFO does not block.
Result<bool> holdAt(int at, const std::string& name, const std::string& shown) {
  const int fd =
      ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Error(fmt::format(
          "open {}: it is a symbolic link; the agent never follows one there - remove it", shown));
    }
    return SystemError(errno, "open {}", shown);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("open {}: not a plain file - remove it", shown));
  }
  // flock belongs to the open file: a second open, even in this process, is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return SystemError(e, "lock {}", shown);
  }
  return true;  // the descriptor stays open until the process ends
}

}  // namespace

Result<bool> HoldFileLockForLife(const std::string& path) { return holdAt(AT_FDCWD, path, path); }

Result<bool> HoldFileLockForLife(const DirHandle& dir, const std::string& name) {
  return holdAt(static_cast<int>(dir.Native()), name, dir.PathOf(name));
}

}  // namespace cvagent
