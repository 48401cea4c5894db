#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/gotext.h"
#include "common/privatedir.h"
#include "common/settings.h"
#include "sqlserver/handoff.h"

namespace cvagent::sqlserver {

namespace {

// SQL Server for Linux runs as its own account, so it reaches the hand-off folder and the
// copies in it through a group: MSSQL_GROUP, else "mssql" when that group exists. Without
// one the folder stays private to the agent.
Result<std::optional<gid_t>> handoffGroup() {
  const std::string name = mssqlGroupSetting.empty() ? "mssql" : mssqlGroupSetting;
  std::vector<char> buf(16384);
  group entry{};
  group* found = nullptr;
  int rc = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (found != nullptr) return std::optional<gid_t>(found->gr_gid);
  if (mssqlGroupSetting.empty()) return std::optional<gid_t>();
  if (rc != 0) {
    return Error(fmt::format("cannot look up the group {} (MSSQL_GROUP): {}", Quote(name),
                             SystemErrorText(rc)));
  }
  return Error(fmt::format(
      "the group {} named by MSSQL_GROUP does not exist on this computer; create it and add "
      "SQL Server's account (mssql) to it, or change the setting",
      Quote(name)));
}

Status shareWithGroup(const std::string& path, gid_t gid, mode_t mode) {
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Error(fmt::format("chown {}: {}", path, SystemErrorText(errno)));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return Error(fmt::format("chmod {}: {}", path, SystemErrorText(errno)));
  }
  return {};
}

}  // namespace

Status protectHandoffDir(const std::string& dir, const std::string&) {
  auto gid = handoffGroup();
  if (!gid) return gid.error();
  Status st = *gid ? shareWithGroup(dir, **gid, 0770) : ProtectPrivateDir(dir);
  if (!st) {
    return Error(fmt::format("cannot set access rights on {}: {}", dir, st.error().Message()));
  }
  return {};
}

Status handToSQLServer(const std::string& path) {
  auto gid = handoffGroup();
  if (!gid) return gid.error();
  if (*gid) return shareWithGroup(path, **gid, 0640);
  if (::chmod(path.c_str(), 0600) != 0) return Error(SystemErrorText(errno));
  return {};
}

}  // namespace cvagent::sqlserver
