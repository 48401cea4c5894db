#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/ownerlock.h"

namespace cvagent {

Result<std::unique_ptr<OwnerLock>> OwnerLock::Take(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(errno, "open {}", path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError(err, "lock {}", path);
  }
  return std::unique_ptr<OwnerLock>(new OwnerLock(fd, path));
}

OwnerLock::~OwnerLock() {
  // Unlinked while still held, so nobody takes the name in between for a dead owner's.
  (void)::unlink(path_.c_str());
  ::close(static_cast<int>(h_));
}

bool OwnerLockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace cvagent
