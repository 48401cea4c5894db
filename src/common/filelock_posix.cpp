#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "common/filelock.h"
#include "common/fs.h"

namespace cvagent {

Result<bool> HoldFileLockForLife(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  // flock belongs to the open file: a second open, even in this process, is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Error(fmt::format("lock {}: {}", path, SystemErrorText(e)));
  }
  return true;  // the descriptor stays open until the process ends
}

}  // namespace cvagent
