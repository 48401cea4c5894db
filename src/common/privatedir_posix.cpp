#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/privatedir.h"

namespace cvagent {

// Owner-only: the agent runs as root or as its own service account.
Status ProtectPrivateDir(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", path, SystemErrorText(errno)));
  }
  return OkStatus();
}

}  // namespace cvagent
