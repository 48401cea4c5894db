#pragma once
// Guards that decide whether a path handed over by the server may be deleted.

#include <string>
#include <string_view>

#include "common/paths.h"

namespace cvagent::tasks {

// True when `path` lies strictly inside the local folder `root`. The Windows flavour
// compares without regard to case, as Windows does; the POSIX flavour keeps case, since
// /Backup and /backup are different folders there.
bool pathInsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor);
inline bool pathInsideRoot(std::string_view root, std::string_view path) {
  return pathInsideRoot(root, path, paths::Native());
}

// True when `path` is a safe relative path inside a remote storage.
bool remotePathSafe(std::string_view path);

}  // namespace cvagent::tasks
