#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "common/paths.h"
#include "tasks/verifydb.h"

namespace cvagent::tasks {

// Records name databases the agent drops: a folder another account owns or may write into
// could hold records it planted, so such a folder is refused, never repaired.
Status prepareVerifyRecordsDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SystemError(errno, "stat {}", dir);
    if (Status st2 = CreateDirs(paths::Dir(dir)); !st2) return st2;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError(errno, "mkdir {}", dir);
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      return SystemError(errno, "stat {}", dir);
    }
  }
  if (S_ISLNK(st.st_mode)) {
    return Error(fmt::format("the records folder {} is a link: refused; remove it", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(fmt::format("the records folder {} is not a folder: refused; remove it", dir));
  }
  if (st.st_uid != ::geteuid()) {
    return Error(
        fmt::format("the records folder {} belongs to another account (uid {}): refused; remove it",
                    dir, static_cast<unsigned long>(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    return Error(fmt::format(
        "the records folder {} is open to other users (mode {:04o}): refused; check what it "
        "holds, then make it private (chmod 700) or remove it",
        dir, st.st_mode & 07777));
  }
  return OkStatus();
}

}  // namespace cvagent::tasks
