#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "common/fs.h"
#include "common/volume_space.h"

namespace cvagent {

Result<uint64_t> FreeBytes(const DirHandle& dir) {
  if (!dir.valid()) {
    return Error(fmt::format("free space of {}: the folder is not open", dir.Path()));
  }
  struct statvfs st {};
  if (::fstatvfs(static_cast<int>(dir.Native()), &st) != 0) {
    return Error(fmt::format("free space of {}: {}", dir.Path(),
                             ErrorCodeText(std::error_code(errno, std::generic_category()))));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace cvagent
