#include <fmt/format.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/privatedir.h"
#include "sqlserver/backup.h"

namespace cvagent::sqlserver {

// Without Windows accounts the hand-off folder is simply private to the agent's user.
Status protectHandoffDir(const std::string& dir, const std::string&) {
  if (Status st = ProtectPrivateDir(dir); !st) {
    return Error(fmt::format("cannot set access rights on {}: {}", dir, st.error().Message()));
  }
  return {};
}

Status handToSQLServer(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return Error(SystemErrorText(errno));
  return {};
}

}  // namespace cvagent::sqlserver
