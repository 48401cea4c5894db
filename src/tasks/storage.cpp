#include "tasks/storage.h"

#include "common/lowercase.h"

namespace cvagent::tasks {

bool pathInsideRoot(std::string_view root, std::string_view path, paths::Flavor flavor) {
  if (root.empty() || path.empty()) return false;
  std::string r = paths::Clean(root, flavor);
  std::string p = paths::Clean(path, flavor);
  if (flavor == paths::Flavor::kWindows) {
    r = LowerText(r);
    p = LowerText(p);
  }
  auto rel = paths::Rel(r, p, flavor);
  if (!rel) return false;
  const std::string& x = *rel;
  if (x == "." || x == "..") return false;
  const char sep = paths::Separator(flavor);
  if (x.size() >= 3 && x[0] == '.' && x[1] == '.' && x[2] == sep) return false;
  if (paths::IsAbs(x, flavor)) return false;
  return true;
}

bool remotePathSafe(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  if (paths::IsAbs(path, paths::Flavor::kWindows)) return false;
  if (path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace cvagent::tasks
