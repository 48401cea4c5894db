/*
 * Carries out the probes' file steps as direct POSIX calls; those returning a Status turn a failed
 * call's errno into an error naming the step and the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/fs.h"
#include "destinations/probefs.h"

namespace cvagent::destinations {
namespace {

Error OpenError(const std::string& op, const std::string& path, int err) {
  return SystemError(err, "{} {}", op, path);
}

}  // namespace

bool IsExistingFolder(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts; any failure, even a denied one, reads as
  // false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status DeleteFileAt(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return OpenError("remove", path, errno);
  return OkStatus();
}

Status CreateNewFile(const std::string& path) {
  // O_EXCL also refuses an existing link, even a dangling one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return OpenError("open", path, errno);
  if (::close(fd) != 0) return OpenError("close", path, errno);
  return OkStatus();
}

Status WriteFileTruncate(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OpenError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    // May write less than asked: after 4 of 10 bytes, the next round sends 6 from offset 4.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return OpenError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  // Network file systems may report a failed write only here.
  if (::close(fd) != 0) return OpenError("close", path, errno);
  return OkStatus();
}

}  // namespace cvagent::destinations
